#pragma once
// A speech-model package made in the test: the tiny transducer as the four model files, the real Silero detector
// as the voice-activity file, a catalog with their true sizes and digests, and archives written with libarchive.
#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "hex.hpp"
#include "models.hpp"
#include "support/speech.hpp"

namespace velto::test::models {

inline std::string sha256(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return velto::hex(std::span<const std::uint8_t>(md, len));
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline void write_text(const std::filesystem::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
}

// The model files by catalog name, and the voice-activity file.
struct Contents {
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
    std::string vad;

    static Contents tiny(const std::string& tokens = "") {
        Contents c;
        const auto dir = speech::fixtures() / "tiny";
        for (const char* name : {"encoder-epoch-99-avg-1.int8.onnx", "decoder-epoch-99-avg-1.onnx",
                                 "joiner-epoch-99-avg-1.int8.onnx", "tokens.txt"})
            c.files.push_back({name, read_text(dir / name)});
        if (!tokens.empty()) c.files[3].second = tokens;
        c.vad = read_text(speech::silero());
        return c;
    }
    const std::string& file(const std::string& name) const {
        for (const auto& [n, b] : files)
            if (n == name) return b;
        throw std::runtime_error(name);
    }
};

// The built-in catalog's names with these contents' sizes and digests.
inline velto::models::Package catalog_for(const Contents& c, const std::string& archive_bytes) {
    velto::models::Package p = velto::models::CATALOG;
    for (auto& f : p.files) {
        f.sha256 = sha256(c.file(f.name));
        f.size = c.file(f.name).size();
    }
    p.vad.sha256 = sha256(c.vad);
    p.vad.size = c.vad.size();
    p.archive_sha256 = sha256(archive_bytes);
    p.archive_size = archive_bytes.size();
    return p;
}

struct Entry {
    std::string path;
    unsigned type = AE_IFREG;
    unsigned perm = 0644;
    std::string data;
    std::string symlink, hardlink;
};

// A pax tar compressed with bzip2 (or not).
inline std::string write_archive(const std::vector<Entry>& entries, bool bzip2 = true) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (bzip2) archive_write_add_filter_bzip2(a);
    std::vector<char> buffer(64 << 20);
    std::size_t used = 0;
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.path.c_str());
        if (!e.hardlink.empty()) {
            archive_entry_set_hardlink(en, e.hardlink.c_str());
        } else {
            archive_entry_set_filetype(en, e.type);
            archive_entry_set_perm(en, e.perm);
            if (!e.symlink.empty()) archive_entry_set_symlink(en, e.symlink.c_str());
        }
        archive_entry_set_size(en, e.type == AE_IFREG && e.symlink.empty() && e.hardlink.empty()
                                       ? static_cast<la_int64_t>(e.data.size())
                                       : 0);
        archive_write_header(a, en);
        if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

// The bytes as one bzip2 stream.
inline std::string bzip2(const std::string& bytes) {
    std::string out(bytes.size() + bytes.size() / 100 + 1024, '\0');
    auto size = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(bytes.data()),
                                 static_cast<unsigned>(bytes.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(size);
    return out;
}

inline std::string stem() { return velto::models::CATALOG.stem(); }

// The entries of a well-formed package (the folder, the kept files, a skipped README and test folder).
inline std::vector<Entry> good_entries(const Contents& c) {
    std::vector<Entry> e = {{stem() + "/", AE_IFDIR, 0755}};
    for (const auto& [name, bytes] : c.files) e.push_back({stem() + "/" + name, AE_IFREG, 0644, bytes});
    e.push_back({stem() + "/README.md", AE_IFREG, 0644, std::string(96, 'r')});
    e.push_back({stem() + "/test_wavs/", AE_IFDIR, 0755});
    return e;
}

// A version folder written by hand as an installation leaves it.
inline void install_by_hand(const std::filesystem::path& models, const Contents& c) {
    const auto dir = models / velto::models::CATALOG.version;
    std::filesystem::create_directories(dir);
    for (const auto& [name, bytes] : c.files) write_text(dir / name, bytes);
    write_text(dir / "silero_vad.onnx", c.vad);
    for (const auto& l : velto::models::LICENCE_TEXTS) write_text(dir / std::string(l.name), std::string(l.text));
}

}  // namespace velto::test::models
