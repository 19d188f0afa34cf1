/*
 * Encodes mono samples into numbered Ogg Opus parts and rebuilds the list of parts after a crash.
 * Recording resamples to 48 kHz where needed and feeds a PartWriter, which encodes 960-sample
 * frames and passes the packets to OggWriter, whose pages go through BufferedFile to disk. A part
 * keeps its ".part" name until PartWriter::finish has ended the stream, synced and closed the
 * file, so a final name marks a finished part. After a crash, recover walks the numbers from 1,
 * and salvage copies the readable packets of an unfinished part through the same OggWriter into a
 * temporary file, which takes the final name last.
 */
#include "recorder/files.hpp"

#include <ogg/ogg.h>
#include <opus/opus.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <random>

#include "audio/audio.hpp"
#include "audio/decode.hpp"
#include "platform/fs.hpp"

namespace velto::recorder::files {

namespace {

// Also the answer of Recording::create for an input rate out of range or a resampler that is not
// valid, not just for Opus errors.
constexpr const char* kEncode = "无法编码录音，请检查麦克风设置。";
constexpr const char* kExists = "录音文件已存在，请先恢复。";
constexpr const char* kNothing = "没有可用的录音，请重新录制。";
constexpr const char* kUnreadable = "无法读取中断的录音，原文件已保留。";
constexpr int kSerial = 1;
constexpr std::size_t kMaxPacket = 1275;
constexpr std::size_t kWriteBuffer = 8192;
constexpr std::size_t kPageHeader = 27;

// Numbers start at 1 and are not zero-padded, so record-10.ogg sorts before record-2.ogg by name.
// Part order therefore comes from counting, not from listing the folder.
std::filesystem::path part_path(const std::filesystem::path& dir, std::size_t n) {
    return dir / ("record-" + std::to_string(n) + ".ogg");
}

// Appends to the whole name, so record-1.ogg becomes record-1.ogg.part; replacing the extension
// would drop ".ogg".
std::filesystem::path writing_path(const std::filesystem::path& final_path) {
    auto p = final_path;
    p += ".part";
    return p;
}

// The fs helpers report errno texts; the disk-full one has its own message.
std::string message_of(const std::string& system_text) {
    // An unrecognised text becomes EIO, which gives the general write-failure message.
    return io_message(system_text == std::strerror(ENOSPC) ? ENOSPC : EIO);
}

// Whether anything (a dangling link included) is at `p`.
Result<bool> present(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return fail(io_message(errno));
}

// Ogg Opus header fields are little-endian whatever the host is: 312 (0x0138) is stored as 38 01.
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

    // Flushes when the buffer is full and more bytes wait, so the tail stays in memory until
    // flush(). Writing 10,000 bytes into an empty buffer copies 8192, flushes, and keeps 1808.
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

    // Hands the bytes to the system but does not force them to disk; sync() does that and must
    // come after. The buffer counts as empty once the write has succeeded.
    Result<void> flush() {
        auto ok = platform::fs::write_all(fd_.get(), buffer_.data(), used_);
        if (!ok) return fail(message_of(ok.error()));
        used_ = 0;
        return {};
    }

    Result<void> sync() {
        auto ok = platform::fs::sync_fd(fd_.get());
        if (!ok) return fail(message_of(ok.error()));
        return {};
    }

    // Does not flush: bytes still in the buffer are lost, so callers flush first. After EINTR,
    // POSIX leaves the descriptor's state open and a second close could hit a number already
    // reused, so it counts as closed.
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

// What follows the packet: nothing yet, the end of its page, or the end of the page and of the
// whole stream.
enum class Packet { Plain, EndPage, EndStream };

// Packets of one logical stream (serial 1) into a buffered file. Pages end only where we say:
// libogg's own flush cuts pages past 4096 bytes, which would put two pages into each second.
class OggWriter {
public:
    explicit OggWriter(platform::fs::Fd fd) : file_(std::move(fd)) { ogg_stream_init(&stream_, kSerial); }
    ~OggWriter() { ogg_stream_clear(&stream_); }
    // The stream state owns memory allocated by libogg; a copy would have it freed twice.
    OggWriter(const OggWriter&) = delete;
    OggWriter& operator=(const OggWriter&) = delete;

    // A Plain packet just waits inside libogg, so it is lost if the writer is dropped before a
    // packet that ends the page. The first packet gets the beginning-of-stream flag from its
    // number, 0.
    Result<void> packet(const unsigned char* data, std::size_t size, std::int64_t granulepos, Packet kind) {
        ogg_packet op{};
        // The field is not const in libogg's struct, but ogg_stream_packetin copies the bytes
        // without changing them.
        op.packet = const_cast<unsigned char*>(data);
        op.bytes = static_cast<long>(size);
        op.b_o_s = packetno_ == 0;
        op.e_o_s = kind == Packet::EndStream;
        op.granulepos = granulepos;
        op.packetno = packetno_++;
        if (ogg_stream_packetin(&stream_, &op) != 0) return fail(io_message(ENOMEM));
        if (kind == Packet::Plain) return {};
        ogg_page page;
        // INT_MAX lifts the size limit, so the page takes what is queued. At 64 kbit/s a 20 ms
        // packet is about 160 bytes, and 50 of them make about 8000. A page can hold at most 255
        // segments, so the loop writes further pages if the packets need them.
        while (ogg_stream_flush_fill(&stream_, &page, INT_MAX) != 0) {
            if (auto ok = file_.write(page.header, static_cast<std::size_t>(page.header_len)); !ok) return ok;
            if (auto ok = file_.write(page.body, static_cast<std::size_t>(page.body_len)); !ok) return ok;
        }
        return {};
    }

    std::int64_t packets() const { return packetno_; }
    BufferedFile& file() { return file_; }

private:
    BufferedFile file_;
    ogg_stream_state stream_{};
    ogg_int64_t packetno_ = 0;
};

}  // namespace

class PartWriter {
public:
    // The encoder is set up before the file is created, so an encoder failure leaves nothing on
    // disk. The lookahead is limited to 0xffff because the header stores it in 16 bits.
    static Result<std::unique_ptr<PartWriter>> open(std::filesystem::path path) {
        int err = 0;
        std::unique_ptr<OpusEncoder, EncoderDeleter> encoder(
            opus_encoder_create(kRate, 1, OPUS_APPLICATION_AUDIO, &err));
        if (!encoder || err != OPUS_OK) return fail(kEncode);
        opus_int32 lookahead = 0;
        if (opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(64000)) != OPUS_OK ||
            opus_encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK || lookahead < 0 ||
            lookahead > 0xffff)
            return fail(kEncode);

        // O_EXCL makes an existing ".part" an error, so an interrupted recording is not
        // overwritten.
        platform::fs::Fd fd(::open(writing_path(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd) return fail(io_message(errno));
        std::unique_ptr<PartWriter> part(
            new PartWriter(std::move(path), std::move(encoder), std::move(fd), static_cast<std::uint16_t>(lookahead)));

        // The 19-byte identification header: magic, version 1, one channel, pre-skip, input rate,
        // zero gain and channel mapping 0. The rate is 48000 even for a microphone at 44100, as
        // samples arrive here already converted.
        std::array<std::uint8_t, 19> head{};
        std::memcpy(head.data(), "OpusHead", 8);
        head[8] = 1;
        head[9] = 1;
        put_le16(&head[10], part->pre_skip_);
        put_le32(&head[12], kRate);
        put_le16(&head[16], 0);
        head[18] = 0;
        // The comment header: magic, the vendor's length (5) and name, then a count of 0 comments,
        // 8 + 4 + 5 + 4 = 21 bytes.
        std::array<std::uint8_t, 21> tags{};
        std::memcpy(tags.data(), "OpusTags", 8);
        put_le32(&tags[8], 5);
        std::memcpy(&tags[12], "Velto", 5);
        put_le32(&tags[17], 0);

        // Ogg Opus wants the identification header alone on the first page and audio to start on a
        // fresh page, so both headers end theirs. Their granule position is 0.
        VELTO_TRY_VOID(part->packet(head.data(), head.size(), 0, Packet::EndPage));
        VELTO_TRY_VOID(part->packet(tags.data(), tags.size(), 0, Packet::EndPage));
        VELTO_TRY_VOID(part->out_.file().flush());
        // The new name must survive a crash; its content is synced at the first page end.
        VELTO_TRY_VOID(sync_dir(part->path_));
        return part;
    }

    ~PartWriter() = default;
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;

    std::uint64_t granule() const { return granule_; }
    std::size_t buffered() const { return buffer_.size(); }

    // Takes samples up to a whole frame; how many were taken.
    std::size_t take(std::span<const float> samples) {
        // Returns 0 when the buffer is already full, so the caller must encode a full frame before
        // offering more or its loop would not advance.
        std::size_t n = std::min<std::size_t>(samples.size(), kFrame - buffer_.size());
        buffer_.insert(buffer_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

    // Needs exactly kFrame samples in the buffer, since Opus reads that many. `end` matters just
    // for the last frame; append passes 0.
    Result<void> encode_frame(bool last, std::uint64_t end) {
        std::array<unsigned char, kMaxPacket> out;
        opus_int32 size = opus_encode_float(encoder_.get(), buffer_.data(), kFrame, out.data(), kMaxPacket);
        if (size < 0) return fail(kEncode);
        buffer_.clear();
        granule_ += kFrame;
        // 48000 / 960 = 50, so each 50th frame ends a page.
        bool page_end = granule_ % kPageSamples == 0;
        Packet kind = last ? Packet::EndStream : page_end ? Packet::EndPage : Packet::Plain;
        // The last packet carries the true end rather than the frame's end, which tells a decoder
        // to cut the zero padding.
        auto ok = packet(out.data(), static_cast<std::size_t>(size), last ? end : granule_, kind);
        if (!ok) return ok;
        // Flush comes before sync, or the newest page would still be in the buffer. A crash then
        // costs about the last second.
        if (last || page_end) {
            if (auto flushed = out_.file().flush(); !flushed) return flushed;
            if (auto synced = out_.file().sync(); !synced) return synced;
        }
        return {};
    }

    // Pads the last frames with zeros up to the input's end plus the encoder's lookahead, ends the
    // stream there and moves the part to its final name.
    Result<std::filesystem::path> finish() && {
        // Decoders drop pre_skip_ samples at the start, so the end moves back by as many. With a
        // pre-skip of 312, granule_ 48000 and 900 buffered samples, end is 49212: one frame
        // reaches 48960, and a second, all zeros, is last and ends at 49212.
        const std::uint64_t end = pre_skip_ + granule_ + buffer_.size();
        while (granule_ < end) {
            buffer_.resize(kFrame, 0.0f);
            VELTO_TRY_VOID(encode_frame(granule_ + kFrame >= end, end));
        }
        VELTO_TRY_VOID(out_.file().close());
        // The rename comes after the last frame's sync and the close, so the final name does not
        // appear on a half-written stream. Syncing the folder then makes the name itself durable.
        if (::rename(writing_path(path_).c_str(), path_.c_str()) != 0) return fail(io_message(errno));
        VELTO_TRY_VOID(sync_dir(path_));
        return path_;
    }

private:
    PartWriter(std::filesystem::path path, std::unique_ptr<OpusEncoder, EncoderDeleter> encoder, platform::fs::Fd fd,
               std::uint16_t pre_skip)
        : path_(std::move(path)), encoder_(std::move(encoder)), out_(std::move(fd)), pre_skip_(pre_skip) {
        buffer_.reserve(kFrame);
    }

    Result<void> packet(const unsigned char* data, std::size_t size, std::uint64_t granulepos, Packet kind) {
        return out_.packet(data, size, static_cast<std::int64_t>(granulepos), kind);
    }

    std::filesystem::path path_;
    std::unique_ptr<OpusEncoder, EncoderDeleter> encoder_;
    OggWriter out_;
    std::vector<float> buffer_;
    std::uint16_t pre_skip_ = 0;
    std::uint64_t granule_ = 0;
};

Recording::Recording(std::filesystem::path dir) : dir_(std::move(dir)) {}
// Defined here because PartWriter is incomplete in the header, and destroying the unique_ptr to it
// needs the full type.
Recording::Recording(Recording&&) noexcept = default;
Recording& Recording::operator=(Recording&&) noexcept = default;
Recording::~Recording() = default;

Result<Recording> Recording::create(const std::filesystem::path& dir, std::uint32_t input_rate) {
    if (input_rate < 8000 || input_rate > 192000) return fail(kEncode);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(io_message(ec.value()));
    // Both names are checked, so a finished or an interrupted first part blocks a new recording.
    // No part file is created until the first samples arrive.
    for (const auto& name : {part_path(dir, 1), writing_path(part_path(dir, 1))}) {
        auto there = VELTO_TRY(present(name));
        if (there) return fail(kExists);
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

// Splits input of any length into frames and opens parts on demand, so a part that fills exactly
// leaves no empty successor behind.
Result<void> Recording::append(std::span<const float> samples) {
    while (!samples.empty()) {
        if (!current_) {
            auto path = part_path(dir_, parts_.size() + 1);
            // PartWriter::finish uses ::rename, which replaces an existing target, so the final
            // name is checked before the part starts.
            auto there = VELTO_TRY(present(path));
            if (there) return fail(kExists);
            auto part = VELTO_TRY(PartWriter::open(std::move(path)));
            current_ = std::move(part);
        }
        samples = samples.subspan(current_->take(samples));
        if (current_->buffered() == kFrame) {
            if (auto ok = current_->encode_frame(false, 0); !ok) return ok;
            // Equality is enough: granule_ grows by 960 and 86,400,000 is 90,000 frames exactly. A
            // change to either constant must keep that division whole.
            if (current_->granule() == kPartSamples) {
                // current_ is emptied before finishing, so a part whose finish failed is not used
                // again.
                auto done = VELTO_TRY(std::move(*std::exchange(current_, nullptr)).finish());
                parts_.push_back(std::move(done));
            }
        }
    }
    return {};
}

Result<std::vector<std::filesystem::path>> Recording::finish() && {
    if (resampler_) {
        // The resampler may still hold samples; the final call gets them out, and they may fill a
        // part or open a new one, so this precedes finishing current_.
        auto tail = resampler_->resample({}, true);
        resampler_.reset();
        VELTO_TRY_VOID(append(tail));
    }
    if (current_) {
        auto done = VELTO_TRY(std::move(*std::exchange(current_, nullptr)).finish());
        parts_.push_back(std::move(done));
    }
    if (parts_.empty()) return fail(kNothing);
    return std::move(parts_);
}

namespace {

// A file that is removed when it goes, unless kept.
class TempFile {
public:
    explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~TempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // An empty path marks the file as kept; call this once it has moved to its final name.
    void keep() { path_.clear(); }

private:
    std::filesystem::path path_;
};

// ".tmp" and 6 random letters or digits, created exclusively, owner-only.
Result<std::pair<platform::fs::Fd, std::unique_ptr<TempFile>>> create_temp(const std::filesystem::path& dir) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937 random(seed());
    // The array has 62 characters and a terminating zero, so sizeof is 63 and the last valid index
    // is 61.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
    for (int attempt = 0;; ++attempt) {
        std::string name = ".tmp";
        for (int i = 0; i < 6; ++i) name += kChars[pick(random)];
        auto path = dir / name;
        platform::fs::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd) return std::pair{std::move(fd), std::make_unique<TempFile>(std::move(path))};
        // A name taken by chance is tried again with another; anything else is the answer.
        if (errno != EEXIST || attempt >= 100) return fail(io_message(errno));
    }
}

enum class Entry { Missing, File };

// A part name in the folder: missing, a regular file, or (a link, anything else, or a failed
// test) unreadable.
Result<Entry> entry(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return Entry::Missing;
        return fail(kUnreadable);
    }
    if (!S_ISREG(st.st_mode)) return fail(kUnreadable);
    return Entry::File;
}

}  // namespace

Result<Salvage> salvage(const std::filesystem::path& dir, const std::filesystem::path& part,
                        const std::filesystem::path& final_path) {
    platform::fs::Fd in_fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in_fd) return fail(kUnreadable);
    struct stat st {};
    if (::fstat(in_fd.get(), &st) != 0) return fail(kUnreadable);
    // Shorter than the fixed part of one Ogg page header, so no page can be there. Returning here
    // avoids creating a temporary file.
    if (st.st_size < static_cast<off_t>(kPageHeader)) return Salvage::NothingUsable;

    auto temp = VELTO_TRY(create_temp(dir));
    // Declared before `out`, so on an early return the writer goes first and the temporary file is
    // then unlinked.
    auto remove_temp = std::move(temp.second);
    OggWriter out(std::move(temp.first));
    auto in = audio::decode::file_source(std::move(in_fd));
    audio::decode::OggReader packets(*in);
    using Stop = audio::decode::OggReader::Stop;

    // One packet is held back so the last one can end the stream.
    struct Held {
        std::vector<std::uint8_t> data;
        std::int64_t granule;
        bool ends_page;
    };
    std::optional<Held> held;
    std::int64_t seen = 0;
    std::uint32_t serial = 0;
    for (;;) {
        auto next = packets.next();
        if (!next) {
            // Where a crash leaves a part: its end, a torn or damaged page, and past the two header packets zeros
            // or a torn write (no page, or not the next one). Before them, or any other structure: not ours.
            const Stop stop = next.error();
            if (stop == Stop::invalid || stop == Stop::read_failed ||
                ((stop == Stop::not_a_page || stop == Stop::sequence) && seen < 2))
                return fail(kUnreadable);
            break;
        }
        // One logical stream that the first packet starts.
        if (seen == 0 ? !next->first : (next->first || next->serial != serial)) return fail(kUnreadable);
        serial = next->serial;
        ++seen;
        // The previous packet is written once another is known to follow, with its page end kept,
        // so the copy has the same page layout.
        if (held) {
            VELTO_TRY_VOID(out.packet(held->data.data(), held->data.size(), held->granule,
                                      held->ends_page ? Packet::EndPage : Packet::Plain));
        }
        held = Held{{next->data.begin(), next->data.end()}, next->granule, next->last_of_page};
        if (next->last_of_stream) break;
    }
    if (held) {
        // Nothing is padded or re-encoded; the last packet keeps its granule position and gains
        // the end-of-stream flag.
        VELTO_TRY_VOID(out.packet(held->data.data(), held->data.size(), held->granule, Packet::EndStream));
    }
    // Two packets are the headers, so fewer than three means there is no audio.
    if (out.packets() < 3) return Salvage::NothingUsable;

    VELTO_TRY_VOID(out.file().flush());
    VELTO_TRY_VOID(out.file().sync());
    VELTO_TRY_VOID(out.file().close());
    // Called for its failure alone: a copy whose duration cannot be read must not get the final
    // name. The file has to be flushed by now, as it is opened again by path.
    VELTO_TRY(audio::duration_ms(remove_temp->path()));
    if (auto moved = platform::fs::rename_noreplace(remove_temp->path(), final_path); !moved)
        return fail(message_of(moved.error()));
    // From here the salvaged file stays, even if syncing the folder fails; a later recover then
    // finds it as a finished part.
    remove_temp->keep();
    VELTO_TRY_VOID(sync_dir(final_path));
    return Salvage::Salvaged;
}

// With record-1.ogg and record-2.ogg.part it returns parts 1 and 2 if the second can be salvaged,
// otherwise part 1. If a finished file and its ".part" both exist, the ".part" is not read. An
// unreadable entry fails the whole call, even after good parts.
Result<std::vector<std::filesystem::path>> recover(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> found;
    for (std::size_t n = 1;; ++n) {
        auto finished = part_path(dir, n);
        auto there = VELTO_TRY(entry(finished));
        if (there == Entry::File) {
            found.push_back(std::move(finished));
            continue;
        }
        auto unfinished = writing_path(finished);
        auto partial = VELTO_TRY(entry(unfinished));
        if (partial == Entry::File) {
            auto saved = VELTO_TRY(salvage(dir, unfinished, finished));
            if (saved == Salvage::Salvaged) found.push_back(std::move(finished));
        }
        // Parts are written one after another, so the first number without a finished file is the
        // last one looked at.
        break;
    }
    if (found.empty()) return fail(kNothing);
    return found;
}

Result<void> sync_dir(const std::filesystem::path& file) {
    // A bare file name has no parent path to sync and is refused, so callers pass a path that
    // includes the folder.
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
