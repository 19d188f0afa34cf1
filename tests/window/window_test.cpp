/*
 * Exercises the window's logic without opening a window: asset lookup, dialog patterns, bridge
 * messages, the menu and page loads. Calls from the page go through parse_call; messages and
 * replies go back through PageHub, which posts tasks that MainLoop queues and drain() runs on the
 * test's thread. Worker threads may send at any moment, but nothing arrives before a drain.
 * page_started() and closed() cut off the channels and replies made before them.
 */
#include "window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "voice/voice.hpp"

namespace velto {
namespace {

using bridge::PageHub;

// The root and the empty path both give the index page. The extension is matched without regard to
// case, while the resource keeps the spelling it was asked for, as `Mark.SVG` shows. A name with
// no extension falls back to a plain byte stream.
TEST(WindowAssets, PathsMapToTheBundleWithTheirType) {
    struct Case {
        std::string_view path;
        std::string_view resource;
        std::string_view type;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"/", "/app/index.html", "text/html"},
             {"", "/app/index.html", "text/html"},
             {"/index.html", "/app/index.html", "text/html"},
             {"/assets/index.js", "/app/assets/index.js", "text/javascript"},
             {"/assets/style.css", "/app/assets/style.css", "text/css"},
             {"/assets/Mark.SVG", "/app/assets/Mark.SVG", "image/svg+xml"},
             {"/assets/cover.jpg", "/app/assets/cover.jpg", "image/jpeg"},
             {"/LICENSE", "/app/LICENSE", "application/octet-stream"},
         }) {
        auto asset = asset_for(c.path);
        ASSERT_TRUE(asset) << c.path;
        EXPECT_EQ(asset->resource, c.resource) << c.path;
        EXPECT_EQ(asset->content_type, c.type) << c.path;
    }
}

// Percent signs are refused rather than decoded, so an encoded dot or slash cannot slip past the
// segment checks. Empty segments count as errors too, which rules out `/a//b` and the trailing
// slash of `/assets/`. A non-empty path must start with a slash.
TEST(WindowAssets, AnythingButAPlainInnerPathIsRefused) {
    for (std::string_view path : {"/../index.html", "/assets/../../etc/passwd", "/%2e%2e/x", "/assets%2Findex.js",
                                  "/a//b", "/a/./b", "/assets/", "index.html", "/a\\b", "/a?b", "/a\nb"})
        EXPECT_FALSE(asset_for(path)) << path;
}

// Each letter becomes a bracket pair holding both cases, while a digit stays as it is. Characters
// special to a glob get brackets of their own to stand for themselves, so `*` turns into `[*]`.
TEST(WindowDialogs, FilterPatternsIgnoreLetterCase) {
    EXPECT_EQ(file_pattern("wav"), "*.[wW][aA][vV]");
    EXPECT_EQ(file_pattern("MP3"), "*.[mM][pP]3");
    EXPECT_EQ(file_pattern("m4a"), "*.[mM]4[aA]");
    EXPECT_EQ(file_pattern("a*[b]"), "*.[aA][*][[][bB][]]");
}

TEST(WindowBridge, CallsKeepTheArgumentTextUntouched) {
    // The arguments travel as a JSON string inside the JSON array. They are unescaped once and not
    // parsed again, so `3.0` does not become `3` and revision stays ahead of id.
    auto call = bridge::parse_call(
        R"(["save_article","{\"revision\":3.0,\"id\":\"a\"}",[7,9223372036854775807,-9223372036854775808]])");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->name, "save_article");
    EXPECT_EQ(call->args, R"({"revision":3.0,"id":"a"})");
    EXPECT_EQ(call->channels, (std::vector<std::int64_t>{7, INT64_MAX, INT64_MIN}));

    // The rows vary the shape: missing or surplus elements, a name that is no string, arguments
    // given as an object, text after the array. Channel ids must be written as integers, so even
    // `1e0` is refused although its value is whole.
    for (std::string_view bad : {"", "{}", R"(["a","{}"])", R"([1,"{}",[]])", R"(["a",{},[]])", R"(["a","{}",[1.5]])",
                                 R"(["a","{}",["1"]])", R"(["a","{}",[],1])", R"(["a","{}",[]] x)",
                                 // Beyond the signed range: no wrapping to -1 or to the minimum.
                                 R"(["a","{}",[18446744073709551615]])", R"(["a","{}",[9223372036854775808]])",
                                 R"(["a","{}",[1e400]])", R"(["a","{}",[1e0]])"}) {
        auto refused = bridge::parse_call(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), "无法识别的调用。");
    }
}

TEST(WindowBridge, EnvelopesCarryTheValueOrThePlainMessage) {
    // A value is already JSON text and goes in as it stands; an error is plain text and gets
    // quoted and escaped.
    EXPECT_EQ(bridge::envelope(std::string(R"({"id":"a","n":[1,2]})")), R"({"ok":true,"value":{"id":"a","n":[1,2]}})");
    EXPECT_EQ(bridge::envelope(std::string("null")), R"({"ok":true,"value":null})");
    EXPECT_EQ(bridge::envelope(fail("找不到\"它\"\\\n")), R"({"ok":false,"error":"找不到\"它\"\\\n"})");
    // A message with broken UTF-8 still gives an envelope the page can parse.
    auto broken = nlohmann::json::parse(bridge::envelope(fail("a\xff")));
    EXPECT_FALSE(broken["ok"].get<bool>());
    // Only the type is checked, so the replacement for the bad byte is left open.
    EXPECT_TRUE(broken["error"].is_string());
}

// Stands in for the GTK main loop: posted tasks run in order when the test drains them.
struct MainLoop {
    // Guards only the task queue. The two result lists take no lock and so rely on the hub calling
    // back from inside drain().
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    std::vector<std::pair<std::int64_t, std::string>> delivered;
    std::vector<std::string> answers;

    // Declared last, so the members its callbacks use are built before the hub and destroyed after
    // it.
    PageHub hub{[this](std::function<void()> task) {
                    std::lock_guard lock(mutex);
                    tasks.push_back(std::move(task));
                },
                [this](std::string batch) {
                    // One batch is a JSON array of pairs, a channel id and a message. The message
                    // is itself JSON text kept as a string, so a string message still has its
                    // quotes.
                    for (auto& entry : nlohmann::json::parse(batch))
                        delivered.emplace_back(entry[0].get<std::int64_t>(), entry[1].get<std::string>());
                }};

    // Returns once the queue is empty, which includes tasks posted by the tasks it runs.
    void drain() {
        while (true) {
            std::function<void()> task;
            {
                // The lock covers only taking the task out. A task that posts another one would
                // deadlock if it ran with the mutex held.
                std::lock_guard lock(mutex);
                if (tasks.empty()) return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
    }
    Reply reply() {
        return hub.reply([this](std::string text) { answers.push_back(std::move(text)); });
    }
};

TEST(WindowChannels, ManyMessagesFromAWorkerArriveInOrder) {
    MainLoop loop;
    std::vector<std::int64_t> ids{41, 42};
    loop.hub.bind_channels(ids);
    auto first = loop.hub.channel(41), second = loop.hub.channel(42);
    ASSERT_TRUE(first && second);
    constexpr int count = 10'000;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < count; ++i) {
            EXPECT_TRUE(first->send(std::to_string(i)));
            // True for 0, 1000 and so on up to 9000, which makes the 10 ticks expected at the end.
            if (i % 1000 == 0) {
                EXPECT_TRUE(second->send("\"tick\""));
            }
        }
        // Set after the last send, so the loop below may stop with messages still queued. The
        // drain after join() collects them.
        done = true;
    });
    // Drain while the worker sends, as the real loop would.
    while (!done.load()) {
        loop.drain();
        std::this_thread::yield();
    }
    worker.join();
    loop.drain();
    std::vector<std::string> on_first;
    int ticks = 0;
    for (auto& [id, json] : loop.delivered) {
        if (id == 41)
            on_first.push_back(json);
        else if (id == 42 && json == "\"tick\"")
            ++ticks;
    }
    ASSERT_EQ(on_first.size(), std::size_t(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(on_first[i], std::to_string(i));
    EXPECT_EQ(ticks, 10);
}

TEST(WindowChannels, APageLoadEndsTheChannelsOfThePreviousPage) {
    MainLoop loop;
    std::vector<std::int64_t> ids{5};
    loop.hub.bind_channels(ids);
    EXPECT_EQ(loop.hub.channel(6), nullptr);
    auto channel = loop.hub.channel(5);
    ASSERT_TRUE(channel);
    EXPECT_TRUE(channel->send("1"));
    // Queued before the load started, delivered after: the new page must not get it.
    loop.hub.page_started();
    // A false result tells the sender that its page is gone. A true one means only that the
    // message was queued: "1" was accepted above and still never arrives.
    EXPECT_FALSE(channel->send("2"));
    loop.drain();
    EXPECT_TRUE(loop.delivered.empty());

    // A handle the new page passes works again; the old one stays dead.
    loop.hub.bind_channels(ids);
    // The id is the same but the channel is a new object. Being dead belongs to the old object,
    // not to the number.
    auto fresh = loop.hub.channel(5);
    EXPECT_TRUE(fresh->send("3"));
    EXPECT_FALSE(channel->send("4"));
    loop.drain();
    ASSERT_EQ(loop.delivered.size(), 1u);
    EXPECT_EQ(loop.delivered[0].second, "3");

    loop.hub.closed();
    EXPECT_FALSE(fresh->send("5"));
}

TEST(WindowReplies, AnsweredOnceOnTheMainThread) {
    MainLoop loop;
    Reply reply = loop.reply();
    // The slot is copied into the thread. Its first answer counts and the second is ignored, so
    // one entry is expected after the drain.
    std::thread([reply] {
        reply(std::string("[1]"));
        reply(fail("second"));
    }).join();
    EXPECT_TRUE(loop.answers.empty());  // only on the loop
    loop.drain();
    EXPECT_EQ(loop.answers, (std::vector<std::string>{R"({"ok":true,"value":[1]})"}));
}

TEST(WindowReplies, ADroppedSlotAnswersThatTheWorkWasInterrupted) {
    MainLoop loop;
    {
        // Neither copy is ever called. The interrupted answer is due when the last copy goes, and
        // only once for both.
        Reply reply = loop.reply();
        Reply copy = reply;
    }
    loop.drain();
    ASSERT_EQ(loop.answers.size(), 1u);
    EXPECT_EQ(loop.answers[0], bridge::envelope(fail(JOB_INTERRUPTED)));
}

TEST(WindowReplies, RepliesForAGonePageAreDropped) {
    MainLoop loop;
    Reply before_reload = loop.reply();
    Reply before_close;
    loop.hub.page_started();
    // Made after the page load, so this slot belongs to the second page and is cut off by
    // closed(), while the first was cut off by the load.
    before_close = loop.reply();
    before_reload(std::string("1"));
    loop.hub.closed();
    before_close(std::string("2"));
    loop.drain();
    EXPECT_TRUE(loop.answers.empty());
}

// Notes the labels it is asked to close and reports success without closing anything.
struct RecordingWindows : Windows {
    std::vector<std::string> asked;
    bool request_close(std::string_view label) override {
        asked.emplace_back(label);
        return true;
    }
};

TEST(WindowMenu, OnlyTheQuitItemAsksTheMainWindowToClose) {
    App app;
    RecordingWindows windows;
    // The id has to match exactly: a capital letter or a trailing space makes it another item.
    for (std::string_view id : {"about", "Quit", "quit ", "close"})
        on_menu_event(app, windows, MenuEvent{std::string(id)});
    EXPECT_TRUE(windows.asked.empty());
    on_menu_event(app, windows, MenuEvent{"quit"});
    EXPECT_EQ(windows.asked, (std::vector<std::string>{"main"}));
}

TEST(WindowPageLoad, EveryLoadStartInterruptsAudioWork) {
    App app;
    on_page_load(app, PageLoad::Started);  // before setup registered the voice service: nothing

    // The process id keeps test runs going on at the same time apart; what an earlier run left
    // under that name is removed first.
    auto dir = std::filesystem::temp_directory_path() / ("velto-window-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto voice = voice::Voice::create(dir);
    ASSERT_TRUE(voice) << voice.error();
    // The app only borrows the service; the unique_ptr remains its owner.
    app.voice = voice->get();

    // The blocking pool starts its jobs in order: had Finished queued an interrupt, it would have set
    // the flag (its first step) by the time a job queued after it has taken and left the session.
    on_page_load(app, PageLoad::Finished);
    auto after = run_blocking<bool>([&]() -> Result<bool> {
        auto held = app.voice->session();
        return held.has_value();
    });
    ASSERT_TRUE(after && *after);
    EXPECT_FALSE(app.voice->cancel.load());

    on_page_load(app, PageLoad::Started);
    // The interrupt runs on another thread, so the flag is polled. The loop ends as soon as it is
    // set, and the 10 seconds only limit a failing run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!app.voice->cancel.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(app.voice->cancel.load());
    // The job may still be leaving interrupt(): the service lives on, as in the product.
    static std::unique_ptr<voice::Voice> kept;
    // Moving the unique_ptr changes the owner but not the object's address, so a job still inside
    // interrupt() keeps a valid pointer.
    kept = std::move(*voice);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velto
