/*
 * Keeps secrets in the Secret Service through libsecret's blocking calls, finding items by service
 * and account under one shared schema. A GError filled by a call goes to from(), which turns it
 * into an Error and frees it. Since a locked collection can look like an absent item, the methods
 * ask default_locked() before settling on their answer. The class has no fields; system() hands
 * out its single instance.
 */
#include "platform/keystore.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace velto::platform::keystore {

namespace {

// The attribute names here must stay equal to those passed in the calls below. Without flags
// libsecret matches the schema name too, so renaming either would leave stored items unfound.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "app.velto.Velto.ApiKey",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErr = std::unique_ptr<GError, ErrorFree>;

// Takes ownership of raw, which may be null; the message is copied before the GError is freed.
Error from(GError* raw) {
    GErr e(raw);
    return Error{Error::other, e ? e->message : "unknown failure"};
}

// libsecret answers a locked collection like an empty one; ask the default collection itself.
bool default_locked() {
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
    GErr e(raw);
    // No service, or no default collection, counts as not locked, so the caller keeps its own
    // error.
    if (!service) return false;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw);
    e.reset(raw);
    bool locked = collection && secret_collection_get_locked(collection);
    if (collection) g_object_unref(collection);
    g_object_unref(service);
    return locked;
}

class Secrets final : public KeyStore {
public:
    std::expected<std::string, Error> read(const Entry& entry) override {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", entry.service.c_str(),
                                                    "account", entry.account.c_str(), nullptr);
        if (error) return std::unexpected(from(error));
        if (!secret) {
            if (default_locked()) return std::unexpected(Error{Error::locked, "collection locked"});
            return std::unexpected(Error{Error::missing, "no item"});
        }
        // Copied first, because the buffer belongs to libsecret and goes back through its own free
        // function.
        std::string out(secret);
        secret_password_free(secret);
        return out;
    }

    std::expected<void, Error> set(const Entry& entry, std::string_view secret) override {
        // A secret of 8192 bytes still passes; 8193 is refused before the service is called.
        if (secret.size() > MAX_SECRET) return std::unexpected(Error{Error::too_long, "secret too long"});
        std::string text(secret);
        GError* error = nullptr;
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Velto API key", text.c_str(),
                                                 nullptr, &error, "service", entry.service.c_str(), "account",
                                                 entry.account.c_str(), nullptr);
        std::fill(text.begin(), text.end(), '\0');
        if (ok && !error) return {};
        auto e = from(error);
        // Only the kind changes; the detail keeps the message of the failed store.
        if (default_locked()) e.kind = Error::locked;
        return std::unexpected(e);
    }

    std::expected<void, Error> remove(const Entry& entry) override {
        GError* error = nullptr;
        gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", entry.service.c_str(),
                                                      "account", entry.account.c_str(), nullptr);
        if (error) return std::unexpected(from(error));
        // Nothing matched: gone already, unless a locked collection hid it.
        if (!removed && default_locked()) return std::unexpected(Error{Error::locked, "collection locked"});
        return {};
    }
};

}  // namespace

KeyStore& system() {
    static Secrets secrets;
    return secrets;
}

}  // namespace velto::platform::keystore
