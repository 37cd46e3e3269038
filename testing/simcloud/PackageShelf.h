#pragma once

// The simulated cloud's downloads: the camera firmware list
// ("/api/system/firmware"), the program's update information
// ("/build-update") and the packages they name ("/packages/<name>"), each
// with its detached signature ("<name>.sig", SHA-256 with the shelf's
// private key). Each package holds a manifest ("manifest.json": product,
// version and the SHA-256 of every other file) that the signature covers.
// Packages are made in memory when the shelf is prepared and are served
// with range requests; a large program update can be served from a file.
// Faults script what a hostile or broken service would send.

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace zd::simcloud {

enum class PackageFault {
    None,
    BadSignature,  // every signature is one of other bytes
    EscapingEntry, // the packages hold an entry "../escaped.txt" (signed)
    Stall,         // a package's body stops half way and the connection stays open
    // Validly signed, yet not what the name offers:
    OlderVersion,   // the manifests name 2.0.5 and ZELVO-R1.0.5 under the newer names
    OtherProduct,   // the manifests name another platform's program and another camera model
    DigestMismatch, // a manifest digest is not the one of its file
    // The firmware list and the update information run to kHugeListBytes,
    // sent as fast as the client takes them without a declared length; they
    // are valid JSON that offers a newer version.
    HugeLists,
    // The program update's script fails (signed and in order otherwise).
    FailingScript,
};

class PackageShelf {
public:
    static constexpr const char *kFirmwareVersion = "ZELVO-R1.0.12";
    static constexpr const char *kProgramVersion = "2.0.10";
    static constexpr const char *kProgramProduct = "zelvo-desk-linux-x64";
    static constexpr const char *kFirmwareProduct = "ZELVO-R";
    static constexpr std::size_t kHugeListBytes = std::size_t(64) << 20;

    PackageShelf();
    ~PackageShelf();

    // Makes the firmware and program-update packages and signs them with
    // the PEM private key; false with *error when the key is unusable.
    bool prepare(const std::string &privateKeyPem, std::string *error);
    bool prepared() const;
    void setFault(PackageFault fault);
    // The fault named as the program's option and the tests name it ("",
    // "badsig", "escape", "stall", "older", "otherproduct", "baddigest",
    // "hugelists", "failscript"); false for another name.
    static bool faultNamed(const std::string &name, PackageFault *fault);
    // Ends stalled answers (the server is stopping).
    void release();

    // Answers the request when it is one of the shelf's; false otherwise.
    bool serve(const httplib::Request &request, httplib::Response &response, const std::string &baseUrl);

    // The bytes served under a package's name ("" when none).
    std::string package(const std::string &name) const;

    // Serves the program update from the file at `path` with the detached
    // `signature`, read as the client takes it: for packages too large to
    // hold in memory. An empty path goes back to the shelf's own package.
    void serveProgramFile(const std::string &path, const std::string &signature);

private:
    std::string sign(const std::string &bytes) const;

    // ---- guarded by m_mutex (server threads and the owner's thread) ----
    mutable std::mutex m_mutex;
    std::string m_key;
    std::map<std::string, std::string> m_packages;
    std::map<std::string, std::string> m_signatures;
    PackageFault m_fault = PackageFault::None;
    std::string m_programFile;
    std::string m_programFileSignature;
    std::atomic<bool> m_released{false};
};

} // namespace zd::simcloud
