#pragma once
// An in-memory key store with scripted failures and a log of calls, behind the product's
// interface.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/keystore.hpp"

namespace velto::test {

class FakeKeyStore final : public platform::keystore::KeyStore {
public:
    using Entry = platform::keystore::Entry;
    using Error = platform::keystore::Error;

    std::map<std::pair<std::string, std::string>, std::string> items;
    std::vector<std::string> calls;  // "read ACCOUNT", "set ACCOUNT", "remove ACCOUNT"
    // The next call of that operation fails with this kind (once).
    std::optional<Error::Kind> fail_read, fail_set, fail_remove;

    std::expected<std::string, Error> read(const Entry& e) override {
        calls.push_back("read " + e.account);
        if (auto f = take(fail_read)) return std::unexpected(Error{*f, "scripted"});
        auto it = items.find({e.service, e.account});
        if (it == items.end()) return std::unexpected(Error{Error::missing, "no item"});
        return it->second;
    }
    std::expected<void, Error> set(const Entry& e, std::string_view secret) override {
        calls.push_back("set " + e.account);
        if (auto f = take(fail_set)) return std::unexpected(Error{*f, "scripted"});
        if (secret.size() > platform::keystore::MAX_SECRET) return std::unexpected(Error{Error::too_long, "long"});
        items[{e.service, e.account}] = std::string(secret);
        return {};
    }
    std::expected<void, Error> remove(const Entry& e) override {
        calls.push_back("remove " + e.account);
        if (auto f = take(fail_remove)) return std::unexpected(Error{*f, "scripted"});
        items.erase({e.service, e.account});
        return {};
    }

private:
    static std::optional<Error::Kind> take(std::optional<Error::Kind>& f) { return std::exchange(f, std::nullopt); }
};

}  // namespace velto::test
