#pragma once
// The key store: one secret per entry (service, account) in the desktop's Secret Service
// (libsecret: GNOME Keyring, KWallet). Calls block, and may wait for an unlock prompt: run them
// on a blocking-pool thread, never on the main thread.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velto::platform::keystore {

struct Entry {
    std::string service;
    std::string account;
    bool operator==(const Entry&) const = default;
};

struct Error {
    enum Kind {
        missing,   // no item for the entry
        locked,    // the collection is locked (libsecret itself reports this like "missing")
        too_long,  // the secret is longer than MAX_SECRET
        other,     // no service, no bus, refused, ...
    };
    Kind kind = other;
    std::string detail;  // technical, never holds the secret, never shown to the author
};

// The Secret Service sets no limit of its own; ours keeps a runaway paste out of the keyring.
inline constexpr std::size_t MAX_SECRET = 8192;

class KeyStore {
public:
    virtual ~KeyStore() = default;
    virtual std::expected<std::string, Error> read(const Entry& entry) = 0;
    // Creates the item or overwrites the one of the same entry.
    virtual std::expected<void, Error> set(const Entry& entry, std::string_view secret) = 0;
    // An entry without an item counts as removed.
    virtual std::expected<void, Error> remove(const Entry& entry) = 0;
};

// The user's Secret Service (default collection), shared by the whole process.
KeyStore& system();

}  // namespace velto::platform::keystore
