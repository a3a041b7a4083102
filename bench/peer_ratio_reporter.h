// A console reporter that also prints, at the end, each of our benchmarks' time as a ratio to its peer's
// (the library's, or a plain copy of the same bytes) on the same picture size: real time with CPU time beside
// it (on a shared machine CPU time is the steadier of the two). It keeps the median of each benchmark, or the
// only run without repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class PeerRatioReporter : public benchmark::ConsoleReporter {
public:
    // `peer` is the peer's benchmark function name, `peerLabel` how the summary names it. `sizeOf` turns
    // a run's arguments into the picture size the ratios are grouped by; by default "W/H[/...]" -> "WxH".
    PeerRatioReporter(std::string peer, std::string peerLabel,
                      std::function<std::string(const std::string& args)> sizeOf = SizeFromArgs)
        : peer_(std::move(peer)), peerLabel_(std::move(peerLabel)), sizeOf_(std::move(sizeOf)) {}

    // One peer per benchmark of ours: (our function name, its peer's function name).
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    explicit PeerRatioReporter(Pairs pairs) : pairs_(std::move(pairs)), sizeOf_(SizeFromArgs) {}

    static std::string SizeFromArgs(const std::string& args) {
        std::string size = args.substr(0, args.find('/', args.find('/') + 1));
        const size_t slash = size.find('/');
        if (slash != std::string::npos) {
            size[slash] = 'x';
        }
        return size;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const bool wanted =
                run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : run.repetitions <= 1;
            if (wanted && !run.error_occurred) {
                times_[sizeOf_(run.run_name.args)][run.run_name.function_name] = {run.GetAdjustedRealTime(),
                                                                                  run.GetAdjustedCPUTime()};
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        if (!pairs_.empty()) {
            PrintPairs();
            return;
        }
        std::printf("\nour time / %s's time, real (cpu); below 1 is faster than %s:\n", peerLabel_.c_str(),
                    peerLabel_.c_str());
        for (const auto& [size, byName] : times_) {
            const auto peer = byName.find(peer_);
            if (peer == byName.end()) {
                continue;
            }
            std::printf("  %-10s", size.c_str());
            for (const auto& [name, time] : byName) {
                if (name != peer_) {
                    std::printf("  %s %.2f (%.2f)", name.c_str(), time.first / peer->second.first,
                                time.second / peer->second.second);
                }
            }
            std::printf("\n");
        }
    }

private:
    void PrintPairs() const {
        std::printf("\nour time / the peer's time, real (cpu):\n");
        for (const auto& [size, byName] : times_) {
            for (const auto& [ours, peer] : pairs_) {
                const auto a = byName.find(ours);
                const auto b = byName.find(peer);
                if (a != byName.end() && b != byName.end()) {
                    std::printf("  %-10s %-22s / %-22s %.2f (%.2f)\n", size.c_str(), ours.c_str(),
                                peer.c_str(), a->second.first / b->second.first,
                                a->second.second / b->second.second);
                }
            }
        }
    }

    Pairs pairs_;
    std::string peer_;
    std::string peerLabel_;
    std::function<std::string(const std::string&)> sizeOf_;
    std::map<std::string, std::map<std::string, std::pair<double, double>>> times_;  // real, cpu
};

}  // namespace bench
