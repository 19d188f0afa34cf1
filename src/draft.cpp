#include "draft.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "style.hpp"

namespace velto::draft {

namespace {

const std::string BAD_FORMAT = "改编结果格式有误，需要包含 Markdown 正文和待核对项列表的 JSON 对象。";
const std::string EMPTY_BODY = "模型返回了空正文，请重试或更换模型。";

}  // namespace

Result<Draft> parse(std::string_view reply) {
    const auto value = style::read_reply(reply);
    if (!value || value->size() != 2) return fail(BAD_FORMAT);
    const auto markdown = value->find("markdown");
    const auto questions = value->find("questions");
    if (markdown == value->end() || questions == value->end() || !markdown->is_string() ||
        !questions->is_array())
        return fail(BAD_FORMAT);
    Draft draft;
    draft.questions.reserve(questions->size());
    for (const auto& q : *questions) {
        if (!q.is_string()) return fail(BAD_FORMAT);
        draft.questions.push_back(q.get<std::string>());
    }
    draft.markdown = markdown->get<std::string>();
    if (style::blank(draft.markdown)) return fail(EMPTY_BODY);
    return draft;
}

std::vector<std::string> blocks(std::string_view text) {
    std::vector<std::string> out;
    std::string run;
    bool open = false;
    const auto close = [&] {
        if (open) out.push_back(std::move(run));
        run.clear();
        open = false;
    };
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (style::blank(line)) {
            close();
            continue;
        }
        if (open) run += '\n';
        run += line;
        open = true;
    }
    close();
    return out;
}

std::vector<std::string> corrections(std::string_view generated, std::string_view edited,
                                     const std::vector<std::string>& previous) {
    if (style::blank(edited)) return {};
    if (generated == edited) return previous;
    std::unordered_map<std::string, std::size_t> model;
    for (auto& b : blocks(generated)) ++model[std::move(b)];
    const auto edits = blocks(edited);
    const std::unordered_set<std::string> present(edits.begin(), edits.end());

    std::vector<std::string> result;
    for (const auto& entry : previous)
        if (!model.contains(entry) || present.contains(entry)) result.push_back(entry);

    std::unordered_set<std::string> seen;
    for (const auto& e : edits) {
        const auto it = model.find(e);
        if (it != model.end() && it->second > 0) {
            --it->second;  // this occurrence is the model's own text
            continue;
        }
        if (!seen.insert(e).second) continue;
        std::erase(result, e);
        result.push_back(e);
    }
    return result;
}

}  // namespace velto::draft
