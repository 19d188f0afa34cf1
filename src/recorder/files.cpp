#include "recorder/files.hpp"

#include <ogg/ogg.h>
#include <opus/opus.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.hpp"

namespace velto::recorder::files {

namespace {

constexpr const char* kEncode = "无法编码录音，请检查麦克风设置。";
constexpr const char* kExists = "录音文件已存在，请先恢复。";
constexpr const char* kNothing = "没有可用的录音，请重新录制。";
constexpr int kSerial = 1;
constexpr std::size_t kMaxPacket = 1275;
constexpr std::size_t kWriteBuffer = 8192;

std::filesystem::path part_path(const std::filesystem::path& dir, std::size_t n) {
    return dir / ("record-" + std::to_string(n) + ".ogg");
}

std::filesystem::path writing_path(const std::filesystem::path& final_path) {
    auto p = final_path;
    p += ".part";
    return p;
}

// The fs helpers report errno texts; the disk-full one has its own message.
std::string message_of(const std::string& system_text) {
    return io_message(system_text == std::strerror(ENOSPC) ? ENOSPC : EIO);
}

// Whether anything (a dangling link included) is at `p`.
Result<bool> present(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return fail(io_message(errno));
}

void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = v & 0xff;
    p[1] = v >> 8;
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xff;
}

// An 8192-byte buffer in front of the part file.
class BufferedFile {
public:
    explicit BufferedFile(platform::fs::Fd fd) : fd_(std::move(fd)) {}

    Result<void> write(const unsigned char* data, std::size_t size) {
        while (size > 0) {
            if (used_ == buffer_.size()) {
                if (auto ok = flush(); !ok) return ok;
            }
            std::size_t n = std::min(size, buffer_.size() - used_);
            std::memcpy(buffer_.data() + used_, data, n);
            used_ += n;
            data += n;
            size -= n;
        }
        return {};
    }

    Result<void> flush() {
        std::size_t done = 0;
        while (done < used_) {
            ssize_t n = ::write(fd_.get(), buffer_.data() + done, used_ - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(io_message(errno));
            }
            done += static_cast<std::size_t>(n);
        }
        used_ = 0;
        return {};
    }

    Result<void> sync() {
        auto ok = platform::fs::sync_fd(fd_.get());
        if (!ok) return fail(message_of(ok.error()));
        return {};
    }

    Result<void> close() {
        if (::close(fd_.release()) != 0 && errno != EINTR) return fail(io_message(errno));
        return {};
    }

private:
    platform::fs::Fd fd_;
    std::array<unsigned char, kWriteBuffer> buffer_{};
    std::size_t used_ = 0;
};

struct EncoderDeleter {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

}  // namespace

class PartWriter {
public:
    static Result<std::unique_ptr<PartWriter>> open(std::filesystem::path path) {
        int err = 0;
        std::unique_ptr<OpusEncoder, EncoderDeleter> encoder(opus_encoder_create(kRate, 1, OPUS_APPLICATION_AUDIO, &err));
        if (!encoder || err != OPUS_OK) return fail(kEncode);
        opus_int32 lookahead = 0;
        if (opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(64000)) != OPUS_OK ||
            opus_encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK || lookahead < 0 ||
            lookahead > 0xffff)
            return fail(kEncode);

        platform::fs::Fd fd(::open(writing_path(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd) return fail(io_message(errno));
        std::unique_ptr<PartWriter> part(new PartWriter(std::move(path), std::move(encoder), std::move(fd),
                                                        static_cast<std::uint16_t>(lookahead)));

        std::array<std::uint8_t, 19> head{};
        std::memcpy(head.data(), "OpusHead", 8);
        head[8] = 1;
        head[9] = 1;
        put_le16(&head[10], part->pre_skip_);
        put_le32(&head[12], kRate);
        put_le16(&head[16], 0);
        head[18] = 0;
        std::array<std::uint8_t, 21> tags{};
        std::memcpy(tags.data(), "OpusTags", 8);
        put_le32(&tags[8], 5);
        std::memcpy(&tags[12], "Velto", 5);
        put_le32(&tags[17], 0);

        if (auto ok = part->packet(head.data(), head.size(), 0, Packet::EndPage); !ok) return std::unexpected(ok.error());
        if (auto ok = part->packet(tags.data(), tags.size(), 0, Packet::EndPage); !ok) return std::unexpected(ok.error());
        if (auto ok = part->file_.flush(); !ok) return std::unexpected(ok.error());
        // The new name must survive a crash; its content is synced at the first page end.
        if (auto ok = sync_dir(part->path_); !ok) return std::unexpected(ok.error());
        return part;
    }

    ~PartWriter() { ogg_stream_clear(&stream_); }
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;

    std::uint64_t granule() const { return granule_; }
    std::size_t buffered() const { return buffer_.size(); }

    // Takes samples up to a whole frame; how many were taken.
    std::size_t take(std::span<const float> samples) {
        std::size_t n = std::min<std::size_t>(samples.size(), kFrame - buffer_.size());
        buffer_.insert(buffer_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

    Result<void> encode_frame(bool last, std::uint64_t end) {
        std::array<unsigned char, kMaxPacket> out;
        opus_int32 size = opus_encode_float(encoder_.get(), buffer_.data(), kFrame, out.data(), kMaxPacket);
        if (size < 0) return fail(kEncode);
        buffer_.clear();
        granule_ += kFrame;
        bool page_end = granule_ % kPageSamples == 0;
        Packet kind = last ? Packet::EndStream : page_end ? Packet::EndPage : Packet::Plain;
        auto ok = packet(out.data(), static_cast<std::size_t>(size), last ? end : granule_, kind);
        if (!ok) return ok;
        if (last || page_end) {
            if (auto flushed = file_.flush(); !flushed) return flushed;
            if (auto synced = file_.sync(); !synced) return synced;
        }
        return {};
    }

    // Pads the last frames with zeros up to the input's end plus the encoder's lookahead, ends the
    // stream there and moves the part to its final name.
    Result<std::filesystem::path> finish() && {
        const std::uint64_t end = pre_skip_ + granule_ + buffer_.size();
        while (granule_ < end) {
            buffer_.resize(kFrame, 0.0f);
            if (auto ok = encode_frame(granule_ + kFrame >= end, end); !ok) return std::unexpected(ok.error());
        }
        if (auto ok = file_.close(); !ok) return std::unexpected(ok.error());
        if (::rename(writing_path(path_).c_str(), path_.c_str()) != 0) return fail(io_message(errno));
        if (auto ok = sync_dir(path_); !ok) return std::unexpected(ok.error());
        return path_;
    }

private:
    enum class Packet { Plain, EndPage, EndStream };

    PartWriter(std::filesystem::path path, std::unique_ptr<OpusEncoder, EncoderDeleter> encoder, platform::fs::Fd fd,
               std::uint16_t pre_skip)
        : path_(std::move(path)), encoder_(std::move(encoder)), file_(std::move(fd)), pre_skip_(pre_skip) {
        ogg_stream_init(&stream_, kSerial);
        buffer_.reserve(kFrame);
    }

    // Pages end only where we say: libogg's own flush cuts pages past 4096 bytes, which would put
    // two pages into each second.
    Result<void> packet(unsigned char* data, std::size_t size, std::uint64_t granulepos, Packet kind) {
        ogg_packet op{};
        op.packet = data;
        op.bytes = static_cast<long>(size);
        op.b_o_s = packetno_ == 0;
        op.e_o_s = kind == Packet::EndStream;
        op.granulepos = static_cast<ogg_int64_t>(granulepos);
        op.packetno = packetno_++;
        if (ogg_stream_packetin(&stream_, &op) != 0) return fail(io_message(ENOMEM));
        if (kind == Packet::Plain) return {};
        ogg_page page;
        while (ogg_stream_flush_fill(&stream_, &page, INT_MAX) != 0) {
            if (auto ok = file_.write(page.header, static_cast<std::size_t>(page.header_len)); !ok) return ok;
            if (auto ok = file_.write(page.body, static_cast<std::size_t>(page.body_len)); !ok) return ok;
        }
        return {};
    }

    std::filesystem::path path_;
    std::unique_ptr<OpusEncoder, EncoderDeleter> encoder_;
    BufferedFile file_;
    ogg_stream_state stream_{};
    std::vector<float> buffer_;
    std::uint16_t pre_skip_ = 0;
    std::uint64_t granule_ = 0;
    ogg_int64_t packetno_ = 0;
};

Recording::Recording(std::filesystem::path dir) : dir_(std::move(dir)) {}
Recording::Recording(Recording&&) noexcept = default;
Recording& Recording::operator=(Recording&&) noexcept = default;
Recording::~Recording() = default;

Result<Recording> Recording::create(const std::filesystem::path& dir, std::uint32_t input_rate) {
    if (input_rate < 8000 || input_rate > 192000) return fail(kEncode);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(io_message(ec.value()));
    for (const auto& name : {part_path(dir, 1), writing_path(part_path(dir, 1))}) {
        auto there = present(name);
        if (!there) return std::unexpected(there.error());
        if (*there) return fail(kExists);
    }
    Recording recording(dir);
    if (input_rate != kRate) {
        recording.resampler_.emplace(static_cast<int>(input_rate), static_cast<int>(kRate));
        if (!recording.resampler_->valid()) return fail(kEncode);
    }
    return recording;
}

Result<void> Recording::write(std::span<const float> samples) {
    if (resampler_) {
        auto converted = resampler_->resample(samples, false);
        return append(converted);
    }
    return append(samples);
}

Result<void> Recording::append(std::span<const float> samples) {
    while (!samples.empty()) {
        if (!current_) {
            auto path = part_path(dir_, parts_.size() + 1);
            auto there = present(path);
            if (!there) return std::unexpected(there.error());
            if (*there) return fail(kExists);
            auto part = PartWriter::open(std::move(path));
            if (!part) return std::unexpected(part.error());
            current_ = std::move(*part);
        }
        samples = samples.subspan(current_->take(samples));
        if (current_->buffered() == kFrame) {
            if (auto ok = current_->encode_frame(false, 0); !ok) return ok;
            if (current_->granule() == kPartSamples) {
                auto done = std::move(*std::exchange(current_, nullptr)).finish();
                if (!done) return std::unexpected(done.error());
                parts_.push_back(std::move(*done));
            }
        }
    }
    return {};
}

Result<std::vector<std::filesystem::path>> Recording::finish() && {
    if (resampler_) {
        auto tail = resampler_->resample({}, true);
        resampler_.reset();
        if (auto ok = append(tail); !ok) return std::unexpected(ok.error());
    }
    if (current_) {
        auto done = std::move(*std::exchange(current_, nullptr)).finish();
        if (!done) return std::unexpected(done.error());
        parts_.push_back(std::move(*done));
    }
    if (parts_.empty()) return fail(kNothing);
    return std::move(parts_);
}

Result<void> sync_dir(const std::filesystem::path& file) {
    if (!file.has_parent_path()) return fail("无法读取中断的录音，原文件已保留。");
    auto ok = platform::fs::sync_dir(file.parent_path());
    if (!ok) return fail(message_of(ok.error()));
    return {};
}

std::string io_message(int err) {
    if (err == ENOSPC) return "磁盘空间不足，已停止录音。请腾出空间后恢复。";
    return "无法写入录音文件，请检查目录权限和可用空间。";
}

}  // namespace velto::recorder::files
