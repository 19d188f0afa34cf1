// The audio layer's data and error callbacks run on the audio layer's real-time thread, where an
// allocation, a free or a lock can stall the device. This binary replaces operator new and delete
// and wraps pthread_mutex_lock so that a test counts what a callback does on its own thread; it is
// kept apart from the other tests so that their allocations keep the sanitizer's own checks.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <new>

#include "audio/playback.hpp"
#include "recorder/recorder.hpp"
#include "support/fake_audio.hpp"
#include "support/fake_playback.hpp"
#include "support/media_files.hpp"
#include "support/temp_dir.hpp"

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0, frees = 0, locks = 0;

void* counted_alloc(std::size_t n, std::size_t align = 0) {
    if (counting) ++allocations;
    if (n == 0) n = 1;
    void* p = align ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n);
    return p;
}
void counted_free(void* p) {
    if (counting && p) ++frees;
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = counted_alloc(n, static_cast<std::size_t>(a))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_alloc(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    using Lock = int (*)(pthread_mutex_t*);
    static Lock real = nullptr;  // no guard variable: that could lock itself
    if (!real) real = reinterpret_cast<Lock>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (counting) ++locks;
    return real(m);
}

namespace {

namespace audio = velto::platform::audio_device;
using velto::recorder::Recorder;
using namespace velto::test;

struct Counts {
    std::size_t allocations = 0, frees = 0, locks = 0;
    bool operator==(const Counts&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Counts& c) {
    return out << c.allocations << " allocations, " << c.frees << " frees, " << c.locks << " locks";
}

// Runs `f` on this thread with the counters on; adds what it did to `total`.
template <class F>
void counted(Counts& total, F&& f) {
    allocations = frees = locks = 0;
    counting = true;
    f();
    counting = false;
    total.allocations += allocations;
    total.frees += frees;
    total.locks += locks;
}

// An input device whose callbacks the test calls straight from its own thread, the audio thread
// of this test. Destroying a stream can be held up, to stall the recorder thread that does it.
class DirectAudio final : public audio::System {
public:
    audio::Config config{48000, 2, audio::SampleFormat::I16};
    audio::InputCallback data;
    audio::ErrorCallback error;
    std::promise<void> teardown;
    std::shared_future<void> released;

    audio::ScopedSystem installed{*this};

    std::unique_ptr<audio::Device> default_input() override { return std::make_unique<Device>(*this); }
    std::unique_ptr<audio::Device> default_output() override { return nullptr; }
    bool microphone_supported() override { return true; }
    void request_microphone(std::function<void(bool)> answer) override { answer(true); }

private:
    struct Stream final : audio::Stream {
        DirectAudio& fake;
        explicit Stream(DirectAudio& f) : fake(f) {}
        velto::Result<void> start() override { return {}; }
        ~Stream() override {
            if (!fake.released.valid()) return;
            fake.teardown.set_value();
            fake.released.wait();
        }
    };
    struct Device final : audio::Device {
        DirectAudio& fake;
        explicit Device(DirectAudio& f) : fake(f) {}
        velto::Result<audio::Config> default_config() override { return fake.config; }
        velto::Result<std::unique_ptr<audio::Stream>> build_input(const audio::Config&, audio::InputCallback d,
                                                                  audio::ErrorCallback e) override {
            fake.data = std::move(d);
            fake.error = std::move(e);
            return std::unique_ptr<audio::Stream>(std::make_unique<Stream>(fake));
        }
        velto::Result<std::unique_ptr<audio::Stream>> build_output(const audio::Config&, audio::OutputCallback,
                                                                   audio::ErrorCallback) override {
            return velto::fail("no output");
        }
    };
};

TEST(CaptureCallback, NeitherAllocatesNorLocks) {
    // The counters see what they must.
    Counts probe;
    counted(probe, [] {
        auto p = std::make_unique<int>(1);
        std::mutex m;
        std::lock_guard lock(m);
    });
    ASSERT_EQ((Counts{1, 1, 1}), probe);

    TempDir tmp;
    DirectAudio fake;
    auto failed = std::make_shared<FakeChannel>();
    auto started = Recorder::start(tmp.path() / "rec", failed);
    ASSERT_TRUE(started) << started.error();
    Recorder rec = std::move(*started);
    ASSERT_TRUE(fake.data && fake.error);

    // Buffers of every shape: usual, a trailing partial frame, empty, and longer than a sample block.
    const std::vector<std::int16_t> usual(2 * 480, 1000), partial(7, -1000), empty, long_one(2 * 20000, 500);
    Counts total;
    auto push = [&](const std::vector<std::int16_t>& samples) {
        counted(total, [&] { fake.data(samples.data(), samples.size()); });
    };
    for (int i = 0; i < 20; ++i) push(usual);
    push(partial);
    push(empty);
    push(long_one);
    counted(total, [&] { fake.error(audio::StreamError::RealtimeRefused); });
    EXPECT_EQ(Counts{}, total);

    // A full queue while the recorder thread is stuck tearing the stream down: the overflowing
    // callback and a lost device take the interruption path, still without allocating.
    std::promise<void> release;
    fake.released = release.get_future().share();
    auto teardown = fake.teardown.get_future();
    auto pausing = std::async(std::launch::async, [&] { return rec.set_paused(true); });
    ASSERT_EQ(std::future_status::ready, teardown.wait_for(std::chrono::seconds(10)));
    for (int i = 0; i < 40; ++i) push(usual);
    counted(total, [&] { fake.error(audio::StreamError::DeviceLost); });
    release.set_value();
    EXPECT_TRUE(pausing.get());
    EXPECT_EQ(Counts{}, total);

    auto parts = std::move(rec).stop();
    ASSERT_FALSE(parts);
    EXPECT_EQ("麦克风录音中断，请检查设备后恢复已保存的录音。", parts.error());
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "rec" / "record-1.ogg"));
}

// Playback's output callback under the same counters, on the fake's pump thread: the decoded
// chunks reach it through a queue whose nodes the job thread makes and recycles.
class CountedOutput final : public audio::System {
public:
    explicit CountedOutput(audio::System& inner) : inner_(inner) {}
    Counts total;  // read once the stream, and so its pump thread, is gone

    std::unique_ptr<audio::Device> default_input() override { return nullptr; }
    std::unique_ptr<audio::Device> default_output() override {
        auto device = inner_.default_output();
        return device ? std::make_unique<Device>(*this, std::move(device)) : nullptr;
    }
    bool microphone_supported() override { return false; }
    void request_microphone(std::function<void(bool)> answer) override { answer(false); }

private:
    struct Device final : audio::Device {
        CountedOutput& outer;
        std::unique_ptr<audio::Device> inner;
        Device(CountedOutput& o, std::unique_ptr<audio::Device> i) : outer(o), inner(std::move(i)) {}
        velto::Result<audio::Config> default_config() override { return inner->default_config(); }
        velto::Result<std::unique_ptr<audio::Stream>> build_input(const audio::Config&, audio::InputCallback,
                                                                  audio::ErrorCallback) override {
            return velto::fail("no input");
        }
        velto::Result<std::unique_ptr<audio::Stream>> build_output(const audio::Config& config,
                                                                   audio::OutputCallback data,
                                                                   audio::ErrorCallback error) override {
            auto counted_data = [this, data = std::move(data)](void* out, std::size_t n,
                                                               std::chrono::nanoseconds ahead) {
                counted(outer.total, [&] { data(out, n, ahead); });
            };
            return inner->build_output(config, std::move(counted_data), std::move(error));
        }
    };
    audio::System& inner_;
};

TEST(PlaybackCallback, NeitherAllocatesNorLocks) {
    TempDir tmp;
    const auto file = tmp.path() / "tone.wav";
    velto::test::write_file(file, velto::test::wav_bytes(16000));
    velto::test::FakeOutput fake;
    fake.config = {44100, 2, audio::SampleFormat::F32};
    CountedOutput counting(fake);
    audio::ScopedSystem installed(counting);
    std::atomic<bool> cancel{false};
    velto::test::Positions progress;
    auto played = velto::audio::playback::play(file, cancel, progress);
    ASSERT_TRUE(played) << played.error();
    EXPECT_GT(fake.pulls(), 50);
    EXPECT_EQ(Counts{}, counting.total);
}

}  // namespace
