// A console reporter that also prints, at the end, each of our benchmarks' time as a ratio to the peer
// library's on the same picture size: real time with CPU time beside it (on a shared machine CPU time is
// the steadier of the two). It keeps the median of each benchmark, or the only run without repetitions.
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
    std::string peer_;
    std::string peerLabel_;
    std::function<std::string(const std::string&)> sizeOf_;
    std::map<std::string, std::map<std::string, std::pair<double, double>>> times_;  // real, cpu
};

}  // namespace bench
