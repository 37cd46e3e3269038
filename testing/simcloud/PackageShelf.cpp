/*
 * Builds two zip packages in memory, one of firmware images and one program update, signs them,
 * and answers the HTTP requests that list and download them. prepare() collects the entries,
 * appends a manifest with their digests, then zips and signs them into m_packages and
 * m_signatures, from which serve() answers under m_mutex. The current fault changes either what
 * prepare() builds or how serve() sends it, which is why setFault() builds the packages again.
 * Streamed bodies go out after serve() has returned; they watch m_released, which release() sets
 * to end them.
 */
#include "PackageShelf.h"

#include <httplib.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace zd::simcloud {

namespace {

struct Entry {
    std::string name;
    std::string data;
};

// Writes the archive into a growing libzip memory source and then reads that source back. An
// archive that cannot be opened gives an empty string, which prepare() treats as a failure.
std::string makeZip(const std::vector<Entry> &entries)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t *archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive) {
        zip_source_free(buffer);
        return std::string();
    }
    // zip_close() drops the archive's reference to the source. This extra one keeps the written
    // bytes readable afterwards, and the zip_source_free() at the end gives it back.
    zip_source_keep(buffer);
    for (const Entry &e : entries) {
        // libzip frees this block itself (the last argument of zip_source_buffer() is 1), so it
        // has to come from malloc. The extra byte keeps the request above zero for an empty entry.
        void *copy = std::malloc(e.data.size() + 1);
        std::memcpy(copy, e.data.data(), e.data.size());
        zip_source_t *source = zip_source_buffer(archive, copy, e.data.size(), 1);
        zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    // The entries are compressed and written here, not in the loop, so the size and the bytes can
    // be read only after this call.
    zip_close(archive);
    std::string bytes;
    zip_stat_t st;
    if (zip_source_stat(buffer, &st) == 0 && zip_source_open(buffer) == 0) {
        bytes.resize(st.size);
        zip_source_read(buffer, bytes.data(), st.size);
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    return bytes;
}

// "boot.img" has to stay in this list: it is the entry whose digest addManifest() spoils in the
// firmware package.
const char *const kImages[] = {"NON-HLOS.bin", "sbl1.mbn",          "rpm.mbn",  "tz.mbn",
                               "sdi.mbn",      "emmc_appsboot.mbn", "boot.img", "system.img",
                               "userdata.img", "recovery.img",      "cache.img"};

// The program update's script: it only records that it ran and with what,
// beside the folder it was unpacked into.
const char kUpdateScript[] = "#!/bin/sh\n"
                             "# Arguments: program folder, unpacked folder, the program's process id.\n"
                             "printf '%s\\n' \"$1\" \"$2\" \"$3\" > \"$2/../update-started.txt\"\n";

// The same, ending with a failure after it noted its run.
const char kFailingUpdateScript[] = "#!/bin/sh\n"
                                    "printf '%s\\n' \"$1\" \"$2\" \"$3\" > \"$2/../update-started.txt\"\n"
                                    "echo 'cannot replace the program' >&2\n"
                                    "exit 3\n";

// Gives 64 lowercase digits, the high half of a byte first: 0xAF becomes "af" (0xAF >> 4 is 10,
// 0xAF & 15 is 15).
std::string sha256Hex(const std::string &bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// Adds the manifest of `entries` (names are plain, so they need no escaping).
void addManifest(std::vector<Entry> &entries, const std::string &product, const std::string &version, bool wrongDigest)
{
    std::string files;
    for (const Entry &e : entries) {
        if (!files.empty())
            files += ",";
        // "update.sh" is in the program package and "boot.img" in the firmware package, so each
        // manifest gets one digest that is well formed but belongs to other data.
        const bool spoiled = wrongDigest && (e.name == "update.sh" || e.name == "boot.img");
        files += "\"" + e.name + "\":\"" + sha256Hex(spoiled ? e.data + "changed" : e.data) + "\"";
    }
    // Added after the loop, so the manifest does not list itself. Entries that it should list must
    // be in the vector before this call.
    entries.push_back(
        {"manifest.json",
         "{\"product\":\"" + product + "\",\"version\":\"" + version + "\",\"files\":{" + files + "}}\n"});
}

// A body of `size` bytes that is valid JSON: `head`, then spaces, then `tail`.
void streamPadded(httplib::Response &response, const std::string &head, const std::string &tail, std::size_t size,
                  const std::atomic<bool> &released)
{
    // Sent in chunks, so the client is told no length beforehand. The provider runs after this
    // function has returned: the texts are copied into it, while `released` is a reference and
    // must outlive the response.
    response.set_chunked_content_provider("application/json",
                                          [head, tail, size, &released](size_t offset, httplib::DataSink &sink) {
                                              if (released)
                                                  return false;
                                              // `offset` counts the bytes sent so far. `head` must
                                              // not be empty, or the offset would stay 0 and this
                                              // branch would repeat.
                                              if (offset == 0)
                                                  return sink.write(head.data(), head.size());
                                              // The spaces stop where the tail has to begin, so
                                              // the body is exactly `size` bytes. For 64 MiB and
                                              // the tail "}]" that is 67108864 - 2 = 67108862.
                                              // `size` must cover at least head and tail.
                                              const std::size_t end = size - tail.size();
                                              if (offset >= end) {
                                                  sink.write(tail.data(), tail.size());
                                                  sink.done();
                                                  return true;
                                              }
                                              // One block shared by all responses, so a body of
                                              // many megabytes costs 64 KiB of memory. The last
                                              // piece is cut to end at `end`.
                                              static const std::string spaces(64 * 1024, ' ');
                                              return sink.write(spaces.data(), std::min(spaces.size(), end - offset));
                                          });
}

// The file's bytes, a piece at a time as the client takes them: the sink
// writes to the socket, so nothing more than one piece is ever held.
void streamFile(httplib::Response &response, const std::string &path, const std::atomic<bool> &released)
{
    struct Reader {
        std::ifstream in;
        std::vector<char> piece = std::vector<char>(256 * 1024);
    };
    // The provider is a std::function and must be copyable, which a stream is not. The shared
    // pointer also keeps the file open until the response is done with it.
    auto reader = std::make_shared<Reader>();
    reader->in.open(path, std::ios::binary);
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || !reader->in) {
        response.status = 404;
        return;
    }
    response.set_content_provider(
        size, "application/zip", [reader, &released](size_t offset, size_t length, httplib::DataSink &sink) {
            if (released)
                return false;
            // The offset may start anywhere, since a client can ask for a range, so the position
            // is set for each piece rather than carried over.
            reader->in.seekg(std::streamoff(offset));
            reader->in.read(reader->piece.data(), std::streamsize(std::min(length, reader->piece.size())));
            const auto n = reader->in.gcount();
            // No bytes at this offset means the file gives no more; false then ends the response
            // instead of having the provider called again.
            return n > 0 && sink.write(reader->piece.data(), size_t(n));
        });
}

// "ZELVO-R1.0.12_images.zip": the key in m_packages and the last part of the link in the firmware
// list, which have to agree.
std::string firmwareName()
{
    return std::string(PackageShelf::kFirmwareVersion) + "_images.zip";
}

std::string programName()
{
    return std::string(PackageShelf::kProgramVersion) + "-linux-x64.zip";
}

} // namespace

PackageShelf::PackageShelf() = default;
// Ends waiting answers, but their providers refer to this object, so the server has to be stopped
// before the shelf is destroyed.
PackageShelf::~PackageShelf()
{
    release();
}

// Returns an empty string when the key cannot be read or signing fails. It reads m_key without
// locking because prepare() already holds m_mutex, which cannot be locked twice.
std::string PackageShelf::sign(const std::string &bytes) const
{
    BIO *bio = BIO_new_mem_buf(m_key.data(), int(m_key.size()));
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key)
        return std::string();
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    std::string signature;
    size_t size = 0;
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    // The first EVP_DigestSign() has no output buffer and gives the largest possible size; the
    // second signs and sets the real one, which may be smaller, hence the second resize().
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1
        && EVP_DigestSign(ctx, nullptr, &size, data, bytes.size()) == 1) {
        signature.resize(size);
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(signature.data()), &size, data, bytes.size()) == 1)
            signature.resize(size);
        else
            signature.clear();
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return signature;
}

bool PackageShelf::prepare(const std::string &privateKeyPem, std::string *error)
{
    // Held for the whole build, so a request waits and does not see new packages beside old
    // signatures.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_key = privateKeyPem;
    m_released = false;
    std::vector<Entry> images;
    for (const char *image : kImages)
        images.push_back({image, std::string("image of ") + image + "\n"});
    std::vector<Entry> program{
        {"update.sh", m_fault == PackageFault::FailingScript ? kFailingUpdateScript : kUpdateScript},
        {"README.txt", "The program update.\n"}};
    if (m_fault == PackageFault::Stall) {
        // Large enough for a download to be seen under way when it stalls.
        std::string padding(512 * 1024, '\0');
        // A fixed start value gives the same bytes in each run, and they hardly compress, so the
        // zip stays near 512 KiB where zeros would shrink to almost nothing. The top byte is taken
        // because the low bits of such a generator repeat quickly.
        unsigned state = 12345;
        for (char &c : padding) {
            state = state * 1664525u + 1013904223u;
            c = char(state >> 24);
        }
        images.push_back({"padding.bin", padding});
        program.push_back({"padding.bin", padding});
    }
    // Added before addManifest(), so the manifest lists the entry with a correct digest and only
    // its path is wrong.
    if (m_fault == PackageFault::EscapingEntry) {
        images.push_back({"../escaped.txt", "outside\n"});
        program.push_back({"../escaped.txt", "outside\n"});
    }
    const bool older = m_fault == PackageFault::OlderVersion;
    const bool other = m_fault == PackageFault::OtherProduct;
    // The fault reaches the manifest alone. The packages keep their usual names below, so the
    // links still promise the newer version.
    addManifest(images, other ? "ZELVO-Q" : kFirmwareProduct, older ? "ZELVO-R1.0.5" : kFirmwareVersion,
                m_fault == PackageFault::DigestMismatch);
    addManifest(program, other ? "zelvo-desk-win-x64" : kProgramProduct, older ? "2.0.5" : kProgramVersion,
                m_fault == PackageFault::DigestMismatch);
    m_packages.clear();
    m_signatures.clear();
    m_packages[firmwareName()] = makeZip(images);
    m_packages[programName()] = makeZip(program);
    for (const auto &[name, bytes] : m_packages) {
        const std::string signature = sign(m_fault == PackageFault::BadSignature ? bytes + "x" : bytes);
        // Clearing m_packages makes prepared() false, and serve() then declines all requests.
        if (signature.empty() || bytes.empty()) {
            if (error)
                *error = "the package key cannot sign";
            m_packages.clear();
            return false;
        }
        m_signatures[name] = signature;
    }
    return true;
}

// Writes *fault only for a known name, so the caller's value survives a refusal.
bool PackageShelf::faultNamed(const std::string &name, PackageFault *fault)
{
    static const std::map<std::string, PackageFault> names = {
        {"", PackageFault::None},
        {"badsig", PackageFault::BadSignature},
        {"escape", PackageFault::EscapingEntry},
        {"stall", PackageFault::Stall},
        {"older", PackageFault::OlderVersion},
        {"otherproduct", PackageFault::OtherProduct},
        {"baddigest", PackageFault::DigestMismatch},
        {"hugelists", PackageFault::HugeLists},
        {"failscript", PackageFault::FailingScript},
    };
    const auto it = names.find(name);
    if (it == names.end())
        return false;
    *fault = it->second;
    return true;
}

bool PackageShelf::prepared() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_packages.empty();
}

// The key is copied out and the lock released before prepare() takes the same mutex. Without a key
// the fault is only stored, and the first prepare() applies it. A failed rebuild shows only in
// prepared().
void PackageShelf::setFault(PackageFault fault)
{
    std::string key;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fault = fault;
        key = m_key;
    }
    if (!key.empty())
        prepare(key, nullptr);
}

// Needs no lock, as the flag is atomic and the providers poll it without m_mutex. It stays set
// until the next prepare(), and streamed answers end at once until then.
void PackageShelf::release()
{
    m_released = true;
}

// Looks at the packages in memory only; a file set by serveProgramFile() does not show here.
std::string PackageShelf::package(const std::string &name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_packages.find(name);
    return it == m_packages.end() ? std::string() : it->second;
}

void PackageShelf::serveProgramFile(const std::string &path, const std::string &signature)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_programFile = path;
    m_programFileSignature = signature;
}

// True means that the response is filled in, be it with a 404; false leaves the answer to the
// caller. `baseUrl` must end with "/", because "packages/" is appended directly.
bool PackageShelf::serve(const httplib::Request &request, httplib::Response &response, const std::string &baseUrl)
{
    if (request.method != "GET" || !prepared())
        return false;
    const std::string &path = request.path;
    PackageFault current;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        current = m_fault;
    }
    // The links name version 9.9.9, which the shelf does not hold, so following one ends in a 404.
    if (current == PackageFault::HugeLists && (path == "/api/system/firmware" || path == "/build-update")) {
        const std::string link = baseUrl + "packages/";
        if (path == "/api/system/firmware")
            streamPadded(response, "[{\"firmware\":\"" + link + "ZELVO-R9.9.9_images.zip\"", "}]", kHugeListBytes,
                         m_released);
        else
            streamPadded(response, "{\"Linux\":{\"x64\":\"" + link + "9.9.9-linux-x64.zip\"", "}}", kHugeListBytes,
                         m_released);
        return true;
    }
    if (path == "/api/system/firmware") {
        // The mirrors differ in their query alone. request.path does not contain the query, so all
        // three links lead to the same package.
        const std::string link = baseUrl + "packages/" + firmwareName();
        response.set_content("[{\"firmware\":\"" + link + "\",\"mirrors\":[{\"firmware\":\"" + link
                                 + "?mirror=1\"},{\"firmware\":\"" + link + "?mirror=2\"}]}]",
                             "application/json");
        return true;
    }
    if (path == "/build-update") {
        const std::string link = baseUrl + "packages/" + programName();
        response.set_content("{\"Linux\":{\"x64\":\"" + link + "\"},\"Windows\":{\"x64\":\"" + baseUrl + "packages/"
                                 + kProgramVersion + "-win-x64.zip\"}}",
                             "application/json");
        return true;
    }
    const std::string prefix = "/packages/";
    if (path.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string name = path.substr(prefix.size());
    // "2.0.10-linux-x64.zip.sig" asks for the signature of "2.0.10-linux-x64.zip". The size test
    // keeps a bare ".sig" from becoming an empty name.
    const bool wantsSignature = name.size() > 4 && name.compare(name.size() - 4, 4, ".sig") == 0;
    if (wantsSignature)
        name.resize(name.size() - 4);
    std::string body;
    PackageFault fault;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // streamFile() only opens the file under this lock; the reading happens later, when the
        // response is sent.
        if (!m_programFile.empty() && name == programName()) {
            if (wantsSignature)
                response.set_content(m_programFileSignature, "application/octet-stream");
            else
                streamFile(response, m_programFile, m_released);
            return true;
        }
        const auto it = (wantsSignature ? m_signatures : m_packages).find(name);
        if (it == (wantsSignature ? m_signatures : m_packages).end()) {
            response.status = 404;
            return true;
        }
        // Copied under the lock, since setFault() may rebuild the maps while this answer is still
        // being sent.
        body = it->second;
        fault = m_fault;
    }
    if (fault == PackageFault::Stall && !wantsSignature) {
        // Half of the body, then silence until the server stops.
        const std::size_t half = body.size() / 2;
        // The full length is declared, so the client keeps waiting for the missing half. The wait
        // ends after 120 seconds, or within about 50 ms of release().
        response.set_content_provider(body.size(), "application/zip",
                                      [this, body, half](size_t offset, size_t, httplib::DataSink &sink) {
                                          if (offset < half) {
                                              sink.write(body.data() + offset, half - offset);
                                              return true;
                                          }
                                          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                                          while (!m_released && std::chrono::steady_clock::now() < end)
                                              std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                          return false;
                                      });
        return true;
    }
    response.set_content(body, wantsSignature ? "application/octet-stream" : "application/zip");
    return true;
}

} // namespace zd::simcloud
