/*
 * Drives commands through the dispatcher with a table of small test commands and checks how
 * arguments are read, results written and failures turned into messages. A call finds its entry by
 * name, reads its arguments by key, runs the body inline or in a blocking job, and gives the
 * result as JSON text. The harnesses are built without setup, so there is no database. Two globals
 * link commands with tests: a counter of body runs, and a latch that must be set before the
 * command waiting on it starts. The last tests call run_blocking directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <latch>
#include <stdexcept>
#include <thread>

#include "dispatch.hpp"
#include "harness/harness.hpp"
#include "lib.hpp"

namespace velto {

// A small record with a reader of its own, standing in for the store's records.
namespace dispatch_test {
struct Point {
    std::int64_t x = 0;
    std::string label;
};
inline nlohmann::ordered_json to_json(const Point& p) { return {{"x", p.x}, {"label", p.label}}; }
}  // namespace dispatch_test

// Has to stand in namespace velto, where Decode itself is declared, which is why dispatch_test is
// closed and reopened around it.
template <>
struct Decode<dispatch_test::Point> {
    static constexpr std::string_view name = "struct Point";
    // Looks only at shape and field types. Unknown keys are ignored, while repeated keys and deep
    // nesting are caught outside this reader.
    static Result<dispatch_test::Point> read(const nlohmann::json& value) {
        if (!value.is_object()) return fail("应为对象");
        auto x = value.find("x");
        auto label = value.find("label");
        if (x == value.end() || label == value.end()) return fail("缺少字段");
        // A plain get would turn 1.5 into 1; the strict reader refuses it.
        auto number = strict_json::int64(*x);
        if (!number || !label->is_string()) return fail("字段类型不符");
        return dispatch_test::Point{*number, label->get<std::string>()};
    }
};

namespace dispatch_test {
namespace {

using testing::Harness;

// Shows that a refused call does not get as far as the body of take_all.
std::atomic<int> body_runs{0};

Result<nlohmann::ordered_json> take_all(std::string text, std::int64_t number, bool flag,
                                        std::vector<std::string> names) {
    ++body_runs;
    // The ordered type keeps the keys in this sequence, so the dumped text can be compared as it
    // is.
    return nlohmann::ordered_json{{"text", text}, {"number", number}, {"flag", flag}, {"names", names}};
}

Result<std::vector<Point>> points(std::vector<Point> list) { return list; }

Result<std::optional<std::string>> maybe(bool present) {
    if (!present) return std::optional<std::string>();
    // Mixes the escaping cases: slash, 0x7f and 中 go out as they are, while 0x1f, the quote and
    // the backslash are escaped.
    return std::optional<std::string>("/\x7f\x1f\"\\中");
}

Result<void> refuse() { return fail("做不到。"); }

// Text from a damaged file that slipped past its reader.
Result<std::string> broken_text() { return std::string("ok\xff"); }

Result<void> throws_inline() { throw std::runtime_error("boom"); }

// One input for each outcome: a negative number throws, 0 fails with a message, and 21 gives 42.
Result<std::int64_t> job_value(std::int64_t n) {
    return run_blocking<std::int64_t>([n]() -> Result<std::int64_t> {
        if (n < 0) throw std::runtime_error("boom");
        if (n == 0) return fail("零不行。");
        return n * 2;
    });
}

// The database comes from the app, not from the arguments, so the table entry lists no key for it.
Result<void> needs_db(Database&) { return {}; }

// Sends 1..count from the blocking job, then answers how many sends succeeded.
Result<std::int64_t> stream(std::shared_ptr<Channel> channel, std::int64_t count) {
    // The shared pointer is copied into the job, so the channel object stays alive while it sends.
    return run_blocking<std::int64_t>([channel, count]() -> Result<std::int64_t> {
        std::int64_t delivered = 0;
        for (std::int64_t i = 1; i <= count; ++i)
            if (channel->send(std::to_string(i))) ++delivered;
        return delivered;
    });
}

// Points at a latch on the test's stack: set it before held is started, and let the job finish
// before the latch goes out of scope.
std::latch* gate = nullptr;
Result<bool> held() {
    return run_blocking<bool>([]() -> Result<bool> {
        gate->wait();
        return true;
    });
}

// The strings after the command name are the JSON keys in the order of the function's parameters,
// which is also the order in which they are checked.
const std::vector<command::Entry> TEST_COMMANDS = {
    sync<take_all>("take_all", "text", "number", "flag", "names"),
    sync<points>("points", "list"),
    sync<maybe>("maybe", "present"),
    sync<refuse>("refuse"),
    sync<broken_text>("broken_text"),
    sync<throws_inline>("throws_inline"),
    async<job_value>("job_value", "n"),
    sync<needs_db>("needs_db"),
    async<stream>("stream", "channel", "count"),
    async<held>("held"),
};

constexpr const char* GOOD = R"({"text":"中文","number":-5,"flag":true,"names":["a","b"]})";

TEST(Dispatch, NamesMatchExactly) {
    Harness h(Harness::NoSetup{}, TEST_COMMANDS);
    EXPECT_EQ(testing::error_of(h.dispatch("refuse")), "做不到。");
    // Case, a missing letter, blanks, a newline and an empty name all miss: names are neither
    // trimmed nor folded.
    for (const char* name : {"Refuse", "refus", " refuse", "refuse ", "refuse\n", "", "REFUSE"})
        EXPECT_EQ(testing::error_of(h.dispatch(name)), unknown_command(name)) << '"' << name << '"';
    // The product table answers nothing else through dispatch.
    App app;
    bool answered = false;
    // A name the table lacks is told by the false return, and the callback is not run.
    EXPECT_FALSE(dispatch(app, "take_all", GOOD, [&](Result<std::string>) { answered = true; }));
    EXPECT_FALSE(answered);
}

TEST(Dispatch, ArgumentsOfEachTypeAreReadStrictly) {
    Harness h(Harness::NoSetup{}, TEST_COMMANDS);
    EXPECT_EQ(h.dispatch("take_all", GOOD).value(), R"({"text":"中文","number":-5,"flag":true,"names":["a","b"]})");
    // Extra keys, in any position, are ignored.
    EXPECT_TRUE(h.dispatch("take_all", R"({"zzz":1,"text":"","number":0,"flag":false,"names":[],"x":null})"));
    // Whatever they hold: a number no 64-bit integer holds, or nesting past the bound.
    EXPECT_TRUE(h.dispatch("take_all", R"({"zzz":1e400,"text":"","number":0,"flag":false,"names":[],"y":-1e400})"));
    EXPECT_TRUE(h.dispatch("take_all", R"({"text":"","number":0,"flag":false,"names":[],"deep":)" +
                                           std::string(70, '[') + std::string(70, ']') + "}"));
    // The lowest and highest 64-bit values pass; the table below tries one step beyond each.
    EXPECT_TRUE(h.dispatch("take_all", R"({"text":"","number":-9223372036854775808,"flag":false,"names":[]})"));
    EXPECT_TRUE(h.dispatch("take_all", R"({"text":"","number":9223372036854775807,"flag":false,"names":[]})"));

    // A fraction or exponent is refused even when the value is whole, as with 3.0 and 1e2. Array
    // items count from 1, so ["a",2] is reported at item 2.
    const struct {
        const char* args;
        const char* message;
    } refused[] = {
        {R"({"text":"","number":3.0,"flag":true,"names":[]})",
         "命令 take_all 的参数 number 无效：应为 64 位有符号整数。"},
        {R"({"text":"","number":"3","flag":true,"names":[]})",
         "命令 take_all 的参数 number 无效：应为 64 位有符号整数。"},
        {R"({"text":"","number":1e2,"flag":true,"names":[]})",
         "命令 take_all 的参数 number 无效：应为 64 位有符号整数。"},
        {R"({"text":"","number":1e400,"flag":true,"names":[]})",
         "命令 take_all 的参数 number 无效：应为 64 位有符号整数。"},
        {R"({"text":"","number":-1e400,"flag":true,"names":[]})",
         "命令 take_all 的参数 number 无效：应为 64 位有符号整数。"},
        {R"({"text":"","number":18446744073709551616,"flag":true,"names":[]})",
         "命令 take_all 的参数 number 无效：应为 64 位有符号整数。"},
        {R"({"text":1e400,"number":1,"flag":true,"names":[]})", "命令 take_all 的参数 text 无效：应为文本。"},
        {R"({"text":"","number":1,"flag":true,"names":[1e400]})",
         "命令 take_all 的参数 names 无效：第 1 项：应为文本。"},
        {R"({"text":"","number":9223372036854775808,"flag":true,"names":[]})",
         "命令 take_all 的参数 number 无效：应为 64 位有符号整数。"},
        {R"({"text":"","number":-9223372036854775809,"flag":true,"names":[]})",
         "命令 take_all 的参数 number 无效：应为 64 位有符号整数。"},
        {R"({"text":"","number":null,"flag":true,"names":[]})",
         "命令 take_all 的参数 number 无效：应为 64 位有符号整数。"},
        {R"({"text":"","flag":true,"names":[]})", "命令 take_all 缺少参数 number。"},
        {R"({"text":null,"number":1,"flag":true,"names":[]})", "命令 take_all 的参数 text 无效：应为文本。"},
        {R"({"text":1,"number":1,"flag":true,"names":[]})", "命令 take_all 的参数 text 无效：应为文本。"},
        {R"({"text":"","number":1,"flag":1,"names":[]})", "命令 take_all 的参数 flag 无效：应为 true 或 false。"},
        {R"({"text":"","number":1,"flag":"true","names":[]})", "命令 take_all 的参数 flag 无效：应为 true 或 false。"},
        {R"({"text":"","number":1,"flag":true,"names":"a"})", "命令 take_all 的参数 names 无效：应为数组。"},
        {R"({"text":"","number":1,"flag":true,"names":["a",2]})",
         "命令 take_all 的参数 names 无效：第 2 项：应为文本。"},
        {R"({"text":"","number":1,"flag":true,"names":null})", "命令 take_all 的参数 names 无效：应为数组。"},
        // Keys are read in the table's order: the first bad one is named.
        {R"({"number":"x","flag":1})", "命令 take_all 缺少参数 text。"},
        {R"({"text":"","number":"x","flag":1})", "命令 take_all 的参数 number 无效：应为 64 位有符号整数。"},
        {R"({"text":"a","text":"b","number":1,"flag":true,"names":[]})",
         "命令 take_all 的参数 text 无效：含有重复的键。"},
        {R"([])", "命令 take_all 的参数不是有效的 JSON 对象。"},
        {R"({"text":"\ud800","number":1,"flag":true,"names":[]})", "命令 take_all 的参数不是有效的 JSON 对象。"},
        {"{\"text\":\"\xff\",\"number\":1,\"flag\":true,\"names\":[]}", "命令 take_all 的参数不是有效的 JSON 对象。"},
        {"", "命令 take_all 的参数不是有效的 JSON 对象。"},
    };
    // The accepted calls above have raised the counter.
    body_runs = 0;
    for (const auto& c : refused) EXPECT_EQ(testing::error_of(h.dispatch("take_all", c.args)), c.message) << c.args;
    EXPECT_EQ(body_runs, 0);  // no refused call reached the body
}

TEST(Dispatch, RecordsUseTheirReaderAndRefuseRepeatedKeys) {
    Harness h(Harness::NoSetup{}, TEST_COMMANDS);
    // Input keys may come in any order and extra ones are dropped; the output order is that of
    // to_json.
    EXPECT_EQ(h.dispatch("points", R"({"list":[{"label":"a","x":1,"extra":[1,1]},{"x":2,"label":"b"}]})").value(),
              R"([{"x":1,"label":"a"},{"x":2,"label":"b"}])");
    // Repeated keys and excess nesting are reported without an item number, while a wrong field
    // names its item. Both are refused even inside y, which the reader ignores. A null item is
    // refused without the record's name.
    const struct {
        std::string args;
        const char* message;
    } refused[] = {
        {R"({"list":[{"x":1,"label":"a","x":2}]})", "命令 points 的参数 list 无效：struct Point：含有重复的键。"},
        {R"({"list":[{"x":1,"label":"a","y":{"k":1,"k":2}}]})",
         "命令 points 的参数 list 无效：struct Point：含有重复的键。"},
        {R"({"list":[{"x":1.5,"label":"a"}]})", "命令 points 的参数 list 无效：第 1 项：struct Point：字段类型不符。"},
        {R"({"list":[null]})", "命令 points 的参数 list 无效：第 1 项：不能为 null。"},
        {R"({"list":[{"x":1}]})", "命令 points 的参数 list 无效：第 1 项：struct Point：缺少字段。"},
        {R"({"list":[{"x":1e400,"label":"a"}]})",
         "命令 points 的参数 list 无效：第 1 项：struct Point：字段类型不符。"},
        {R"({"list":[{"x":1,"label":"a","y":)" + std::string(70, '[') + std::string(70, ']') + "}]}",
         "命令 points 的参数 list 无效：struct Point：嵌套过深。"},
    };
    for (const auto& c : refused) EXPECT_EQ(testing::error_of(h.dispatch("points", c.args)), c.message) << c.args;
    // A repeated key in a value the command does not read is ignored with it.
    EXPECT_TRUE(h.dispatch("points", R"({"other":{"a":1,"a":2},"list":[]})"));
}

TEST(Dispatch, ResultsAreCompactUtf8AndNullWhereEmpty) {
    Harness h(Harness::NoSetup{}, TEST_COMMANDS);
    EXPECT_EQ(h.dispatch("maybe", R"({"present":true})").value(), "\"/\x7f\\u001f\\\"\\\\中\"");
    EXPECT_EQ(h.dispatch("maybe", R"({"present":false})").value(), "null");
    // 0xff is not valid UTF-8, so the text cannot be written as JSON; the caller gets a message
    // instead of an exception.
    EXPECT_EQ(testing::error_of(h.dispatch("broken_text")), "无法处理本地数据的格式。");
}

TEST(Dispatch, ExceptionsNeverLeaveTheDispatcher) {
    Harness h(Harness::NoSetup{}, TEST_COMMANDS);
    EXPECT_EQ(testing::error_of(h.dispatch("throws_inline")), JOB_INTERRUPTED);
    EXPECT_EQ(testing::error_of(h.dispatch("job_value", R"({"n":-1})")), JOB_INTERRUPTED);
    // The pools survive a throwing job: the next calls run normally.
    EXPECT_EQ(h.dispatch("job_value", R"({"n":21})").value(), "42");
    EXPECT_EQ(testing::error_of(h.dispatch("job_value", R"({"n":0})")), "零不行。");
    EXPECT_EQ(testing::error_of(h.dispatch("job_value", R"({"n":"1"})")),
              "命令 job_value 的参数 n 无效：应为 64 位有符号整数。");
}

TEST(Dispatch, MissingServiceIsRefused) {
    Harness h(Harness::NoSetup{}, TEST_COMMANDS);
    // The body would succeed, so the refusal shows that it was not entered.
    EXPECT_EQ(testing::error_of(h.dispatch("needs_db")), "命令 needs_db 所需的服务尚未就绪。");
}

TEST(Dispatch, AsyncCallReturnsAtOnceAndSyncCallsAnswerMeanwhile) {
    Harness h(Harness::NoSetup{}, TEST_COMMANDS);
    std::latch latch(1);
    gate = &latch;
    auto pending = h.start("held");
    EXPECT_FALSE(pending.ready());
    EXPECT_EQ(h.dispatch("maybe", R"({"present":false})").value(), "null");
    // Jobs that block do not hold up later ones: the pools grow.
    EXPECT_EQ(h.dispatch("job_value", R"({"n":2})").value(), "4");
    EXPECT_FALSE(pending.ready());
    // Without this get() would wait for a job that cannot end. Once get() returns, the job is done
    // with the latch, which can then leave scope.
    latch.count_down();
    EXPECT_EQ(pending.get().value(), "true");
}

TEST(Dispatch, ChannelMessagesFromAJobArriveInOrder) {
    Harness h(Harness::NoSetup{}, TEST_COMMANDS);
    auto [id, channel] = h.host.make_channel();
    auto args = [&](std::int64_t channel_id, int count) {
        return R"({"channel":)" + testing::FakeHost::channel_arg(channel_id) + R"(,"count":)" + std::to_string(count) +
               "}";
    };
    // The answer counts successful sends, so 10000 means that none was refused.
    ASSERT_EQ(h.dispatch("stream", args(id, 10000)).value(), "10000");
    auto messages = channel->messages();
    ASSERT_EQ(messages.size(), 10000u);
    for (std::size_t i = 0; i < messages.size(); ++i) ASSERT_EQ(messages[i], std::to_string(i + 1));

    h.page_load();  // the old page's channel is gone
    // The id is looked up while the arguments are read, so the body does not run.
    EXPECT_EQ(testing::error_of(h.dispatch("stream", args(id, 3))), "命令 stream 的参数 channel 无效：通道不存在。");
    // A holder of the old channel object learns of the page change by send returning false.
    EXPECT_FALSE(channel->send("1"));
    EXPECT_EQ(testing::error_of(h.dispatch("stream", R"({"channel":{"__channel":1.0},"count":1})")),
              "命令 stream 的参数 channel 无效：应为通道。");
    EXPECT_EQ(testing::error_of(h.dispatch("stream", R"({"channel":null,"count":1})")),
              "命令 stream 的参数 channel 无效：应为通道。");
}

TEST(RunBlocking, PassesResultsAndTurnsExceptionsIntoTheInterruption) {
    EXPECT_EQ(run_blocking<int>([] { return Result<int>(7); }).value(), 7);
    auto own = run_blocking<int>([]() -> Result<int> { return fail("自己的消息。"); });
    EXPECT_TRUE(!own && own.error() == "自己的消息。");
    // An int is not a std::exception, so a handler for that type alone would let it through.
    auto thrown = run_blocking<int>([]() -> Result<int> { throw 1; });
    EXPECT_TRUE(!thrown && thrown.error() == JOB_INTERRUPTED);
    EXPECT_TRUE(run_blocking<void>([] { return Result<void>(); }).has_value());
    // Nobody waits for this job, so its exception has no receiver. It must end neither the process
    // nor the pool, as the next call checks.
    spawn_blocking([] { throw std::runtime_error("ignored"); });
    EXPECT_EQ(run_blocking<int>([] { return Result<int>(8); }).value(), 8);
}

TEST(RunBlocking, PoolGrowsForJobsThatBlock) {
    // Every job waits for all the others: a fixed pool smaller than this would never finish.
    constexpr int jobs = 64;
    // Opens only when 64 jobs have arrived, so all of them must be running at the same time.
    std::barrier all(jobs);
    std::vector<std::thread> callers;
    std::atomic<int> done{0};
    for (int i = 0; i < jobs; ++i)
        callers.emplace_back([&] {
            // run_blocking holds its caller until the job ends, so each job needs a calling thread
            // of its own.
            auto r = run_blocking<int>([&]() -> Result<int> {
                all.arrive_and_wait();
                return 1;
            });
            if (r) ++done;
        });
    // The joins come before the barrier and the counter leave scope, since threads and jobs use
    // both by reference.
    for (auto& t : callers) t.join();
    EXPECT_EQ(done, jobs);
}

}  // namespace
}  // namespace dispatch_test
}  // namespace velto
