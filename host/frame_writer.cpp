/*
 * Turns a sequence of captured frames into an output file, using one of three FrameWriter
 * implementations chosen by the output name. MakeFrameWriter checks the name against the frame
 * format and opens the writer. The caller then calls Write once per frame and Finish once at the
 * end. ContainerWriter hands each frame to a libavformat muxer as an already-coded packet,
 * StreamFileWriter appends the bytes to one file, and PatternWriter writes a numbered file per
 * frame.
 */
#include "host/frame_writer.h"

#include <cstdio>
#include <fstream>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "driver/image/colour_convert.h"
#include "host/bmp.h"

namespace host {
namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The application's RGB24 frame is bottom-up; containers other than AVI and BMP files want top-down.
std::vector<uint8_t> FlipRows(const std::vector<uint8_t>& data, int width, int height) {
    // Rows are width*3 bytes: for a 2x2 frame the stride is 6, and output row 0 takes the bytes of
    // input row 1.
    const size_t stride = size_t(width) * 3;
    std::vector<uint8_t> out(data.size());
    for (int y = 0; y < height && size_t(y + 1) * stride <= data.size(); ++y) {
        std::copy_n(data.begin() + (height - 1 - y) * stride, stride, out.begin() + y * stride);
    }
    return out;
}

// libavformat's muxers, fed the frames as packets: nothing is encoded again.
class ContainerWriter : public FrameWriter {
public:
    // Also runs when Open fails part way or Finish is never called: an opened output is closed,
    // then the context is freed. After Finish, pb is already null, so only the context is freed.
    ~ContainerWriter() override {
        if (context_ != nullptr) {
            if (context_->pb != nullptr) {
                avio_closep(&context_->pb);
            }
            avformat_free_context(context_);
        }
    }

    bool Open(const std::string& path, const FrameShape& shape, std::string* error) {
        shape_ = shape;
        avi_ = EndsWith(path, ".avi");
        // The muxer is guessed from the path's extension, which MakeFrameWriter limits to .avi and
        // .mkv.
        if (avformat_alloc_output_context2(&context_, nullptr, nullptr, path.c_str()) < 0 ||
            context_ == nullptr) {
            *error = "no container for " + path;
            return false;
        }
        AVStream* stream = avformat_new_stream(context_, nullptr);
        if (stream == nullptr) {
            *error = "cannot add a video stream";
            return false;
        }
        AVCodecParameters* codec = stream->codecpar;
        codec->codec_type = AVMEDIA_TYPE_VIDEO;
        codec->width = shape.width;
        codec->height = shape.height;
        // MJPG frames go in as MJPEG packets. YUY2 and RGB24 frames go in as raw video, whose
        // pixel format and bit depth describe each frame's bytes to the muxer.
        if (shape.format == PixelFormat::kMjpg) {
            codec->codec_id = AV_CODEC_ID_MJPEG;
            codec->format = AV_PIX_FMT_YUVJ422P;
        } else {
            codec->codec_id = AV_CODEC_ID_RAWVIDEO;
            const bool yuy2 = shape.format == PixelFormat::kYuy2;
            codec->format = yuy2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_BGR24;
            codec->bits_per_coded_sample = yuy2 ? 16 : 24;
            // YUY2 carries its FourCC as the codec tag; RGB24 leaves the tag zero for the muxer to
            // fill in.
            codec->codec_tag = yuy2 ? MKTAG('Y', 'U', 'Y', '2') : 0;
        }
        // One tick per frame. avformat_write_header may replace this time base with the
        // container's own, which is why Write rescales each packet's timestamps.
        stream->time_base = AVRational{1, shape.fps};
        stream->avg_frame_rate = AVRational{shape.fps, 1};
        // The header is written through pb, so the output must be open first; on any failure the
        // destructor releases what was set up.
        if (avio_open(&context_->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
            *error = "cannot write " + path;
            return false;
        }
        if (avformat_write_header(context_, nullptr) < 0) {
            *error = "cannot start " + path;
            return false;
        }
        return true;
    }

    bool Write(const CapturedFrame& frame, std::string* error) override {
        std::vector<uint8_t> flipped;
        const std::vector<uint8_t>* data = &frame.data;
        // AVI keeps RGB24 rows bottom-up like the application's frame, so only other containers
        // get a flipped copy.
        if (shape_.format == PixelFormat::kRgb24 && !avi_) {
            flipped = FlipRows(frame.data, shape_.width, shape_.height);
            data = &flipped;
        }
        AVPacket* packet = av_packet_alloc();
        if (packet == nullptr || av_new_packet(packet, (int)data->size()) < 0) {
            av_packet_free(&packet);
            *error = "out of memory";
            return false;
        }
        std::copy(data->begin(), data->end(), packet->data);
        packet->stream_index = 0;
        // Timestamps count frames: frame n has pts and dts n and lasts one tick of the 1/fps base,
        // before rescaling.
        packet->pts = packet->dts = frames_;
        packet->duration = 1;
        // Each frame is a whole JPEG or raw picture, so every packet is marked as a key frame.
        packet->flags |= AV_PKT_FLAG_KEY;
        av_packet_rescale_ts(packet, AVRational{1, shape_.fps}, context_->streams[0]->time_base);
        const int result = av_interleaved_write_frame(context_, packet);
        av_packet_free(&packet);
        if (result < 0) {
            *error = "cannot write frame " + std::to_string(frames_);
            return false;
        }
        ++frames_;
        return true;
    }

    // Called only on a writer whose Open succeeded. After the trailer, pb is closed and nulled, so
    // the destructor then only frees the context.
    bool Finish(std::string* error) override {
        if (av_write_trailer(context_) < 0) {
            *error = "cannot finish the container";
            return false;
        }
        avio_closep(&context_->pb);
        return true;
    }

private:
    AVFormatContext* context_ = nullptr;
    FrameShape shape_;
    bool avi_ = false;
    int64_t frames_ = 0;
};

// .mjpeg and .yuv: the frames back to back.
class StreamFileWriter : public FrameWriter {
public:
    // An existing file is truncated; the stream's state after opening is the result.
    bool Open(const std::string& path, std::string* error) {
        out_.open(path, std::ios::binary);
        if (!out_) {
            *error = "cannot write " + path;
        }
        return bool(out_);
    }
    bool Write(const CapturedFrame& frame, std::string* error) override {
        out_.write(reinterpret_cast<const char*>(frame.data.data()), std::streamsize(frame.data.size()));
        if (!out_) {
            *error = "write failed";
        }
        return bool(out_);
    }
    // Closing flushes the buffered frames, so a failed flush shows up here as a failed stream.
    bool Finish(std::string* error) override {
        out_.close();
        if (!out_) {
            *error = "close failed";
        }
        return bool(out_);
    }

private:
    std::ofstream out_;
};

// One file a frame: JPEG frames as they are, BMP pictures converted from the frame.
class PatternWriter : public FrameWriter {
public:
    PatternWriter(std::string pattern, const FrameShape& shape)
        : pattern_(std::move(pattern)), shape_(shape) {}

    bool Write(const CapturedFrame& frame, std::string* error) override {
        char name[4096];
        // The output name is the printf format, given the frame index: frame%03d.jpg yields
        // frame000.jpg, frame001.jpg and so on. index_ is advanced here, so the error below
        // reports index_ - 1.
        std::snprintf(name, sizeof(name), pattern_.c_str(), index_++);
        // MakeFrameWriter admits only .jpg and .bmp patterns, so a name not ending in .bmp is a
        // JPEG frame saved unchanged.
        if (!EndsWith(pattern_, ".bmp")) {
            return WriteFileBytes(name, frame.data, error);
        }
        BgrPicture picture;
        picture.width = shape_.width;
        picture.height = shape_.height;
        picture.pixels.resize(size_t(shape_.width) * shape_.height * 3);
        // An RGB24 frame is flipped out of its bottom-up order into the picture. A YUY2 frame is
        // converted into the buffer sized above, and needs two bytes a pixel, e.g. 614400 for
        // 640x480.
        if (shape_.format == PixelFormat::kRgb24) {
            picture.pixels = FlipRows(frame.data, shape_.width, shape_.height);
        } else if (frame.data.size() >= size_t(shape_.width) * shape_.height * 2) {
            image::ConvertYuy2ToBgr(frame.data.data(), picture.pixels.data(), shape_.width, shape_.height);
        } else {
            *error = "frame " + std::to_string(index_ - 1) + " is short";
            return false;
        }
        return WriteFileBytes(name, EncodeBmp(picture), error);
    }
    bool Finish(std::string*) override { return true; }

private:
    std::string pattern_;
    FrameShape shape_;
    int index_ = 0;
};

}  // namespace

// Any '%' makes the name a pattern first, so clip%d.avi is rejected as a pattern rather than
// opened as an AVI.
std::unique_ptr<FrameWriter> MakeFrameWriter(const std::string& path, const FrameShape& shape,
                                             std::string* error) {
    if (path.find('%') != std::string::npos) {
        if (EndsWith(path, ".bmp") && shape.format == PixelFormat::kMjpg) {
            *error = "BMP files need YUY2 or RGB24 frames";
            return nullptr;
        }
        if (EndsWith(path, ".jpg") && shape.format != PixelFormat::kMjpg) {
            *error = "JPEG files need MJPG frames";
            return nullptr;
        }
        if (!EndsWith(path, ".bmp") && !EndsWith(path, ".jpg")) {
            *error = "a file pattern ends in .jpg or .bmp";
            return nullptr;
        }
        return std::make_unique<PatternWriter>(path, shape);
    }
    // A writer whose Open fails is dropped here, and its destructor releases whatever libavformat
    // had allocated.
    if (EndsWith(path, ".avi") || EndsWith(path, ".mkv")) {
        auto writer = std::make_unique<ContainerWriter>();
        return writer->Open(path, shape, error) ? std::move(writer) : nullptr;
    }
    if (EndsWith(path, ".mjpeg") || EndsWith(path, ".yuv")) {
        // .mjpeg must hold MJPG frames and .yuv must not; comparing the two tests rejects both
        // mismatches at once.
        if (EndsWith(path, ".mjpeg") != (shape.format == PixelFormat::kMjpg)) {
            *error = ".mjpeg holds MJPG frames, .yuv raw ones";
            return nullptr;
        }
        auto writer = std::make_unique<StreamFileWriter>();
        return writer->Open(path, error) ? std::move(writer) : nullptr;
    }
    *error = "unknown output kind for " + path + " (.avi .mkv .mjpeg .yuv or a %d pattern)";
    return nullptr;
}

}  // namespace host
