#include "SimCloud.h"

#include "zelvo.pb.h"

#include <httplib.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sys/stat.h>

namespace zd::simcloud {

// The credentials that oauthToken() expects until a seed's "client_id" or "client_secret" replaces
// them.
const char *const SimCloud::kDefaultClientId = "7_m3vq9tpz2hx6jr8dbn4wk1yfe5cgs0lu7ma2xq6tzp9dhr3nkv";
const char *const SimCloud::kDefaultClientSecret = "2k6h0nwo7pm2ky9euq0jk6rql1ezb7sqr2hsc7gx2tak8byb9x";

namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

// The lambda takes an unsigned char because std::tolower() is undefined for negative values, which
// a plain char above 127 can have.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Gives -1 for a character that is no hex digit; formDecode() uses that to recognise a "%" that
// starts no escape.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Form decoding as a web service does it: "+" is a blank, "%XX" a byte.
std::string formDecode(const std::string &in)
{
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
            // "%4a" gives 4 * 16 + 10 = 74, the letter "J". A "%" without two hex digits behind it
            // falls to the next branch and stays, so "100%" decodes to itself.
            out += char(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Keeps the order and repeated names, which writeShare() needs for its "permission[]" fields.
// Empty parts are skipped and a part without "=" gets an empty value: "a=1&&b" gives ("a", "1")
// and ("b", "").
Form parseForm(const std::string &text)
{
    Form form;
    size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = text.substr(start, end - start);
        if (!part.empty()) {
            const size_t eq = part.find('=');
            if (eq == std::string::npos)
                form.emplace_back(formDecode(part), std::string());
            else
                form.emplace_back(formDecode(part.substr(0, eq)), formDecode(part.substr(eq + 1)));
        }
        start = end + 1;
    }
    return form;
}

// Returns the first match, or null when the field is missing, which lets subscribe() tell a
// missing field from an empty one. The pointer is valid as long as the form is unchanged.
const std::string *formValue(const Form &form, const std::string &key)
{
    for (const auto &kv : form)
        if (kv.first == key)
            return &kv.second;
    return nullptr;
}

// 30 bytes are a multiple of 3, so the Base64 text is 40 characters long and has no "=" padding.
std::string randomToken()
{
    QByteArray bytes(30, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(QRandomGenerator::global()->bounded(256));
    return bytes.toBase64().toStdString();
}

// Accepts plain digits alone, no sign or blank. Ten digits are enough for 4294967295 and cannot
// overflow the 64-bit sum; "4294967296" passes the length test and is refused by the range test.
// *out is written only on success.
bool parseUnsigned(const std::string &s, unsigned *out)
{
    if (s.empty() || s.size() > 10)
        return false;
    unsigned long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 0xffffffffULL)
        return false;
    *out = unsigned(v);
    return true;
}

QString qs(const std::string &s)
{
    return QString::fromStdString(s);
}
std::string ss(const QString &s)
{
    return s.toStdString();
}

// The seed with "{base}" in every text replaced by the server's address.
QJsonValue withBase(const QJsonValue &v, const QString &base)
{
    if (v.isString())
        return QJsonValue(v.toString().replace(QStringLiteral("{base}"), base));
    if (v.isArray()) {
        QJsonArray out;
        for (const QJsonValue &e : v.toArray())
            out.append(withBase(e, base));
        return out;
    }
    if (v.isObject()) {
        QJsonObject out;
        const QJsonObject in = v.toObject();
        // Only the values are rewritten; a key that contains "{base}" stays as it is.
        for (auto it = in.begin(); it != in.end(); ++it)
            out.insert(it.key(), withBase(it.value(), base));
        return out;
    }
    return v;
}

// A served media file's name: one plain name inside the folder, nothing that
// could lead out of it.
bool plainFileName(const std::string &name)
{
    // ".." is refused anywhere, so "a..b.mp4" is not served either. A NUL would end the path early
    // where it is passed on as a C string.
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos
        && name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

std::string mediaType(const std::string &name)
{
    // Decided by the text after the last dot in any letter case: "CLIP.MP4" is "video/mp4". A name
    // without a dot gets the general binary type.
    const std::size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : lower(name.substr(dot + 1));
    if (ext == "mp4")
        return "video/mp4";
    if (ext == "ts")
        return "video/mp2t";
    if (ext == "jpg" || ext == "jpeg")
        return "image/jpeg";
    if (ext == "png")
        return "image/png";
    return "application/octet-stream";
}

// The value returned with *ok false only fills the return type, so callers must test *ok before
// using it.
nimbora::Camera_Permission permissionOf(const QString &name, bool *ok)
{
    *ok = true;
    if (name == "record_video")
        return nimbora::Camera::RECORD_VIDEO;
    if (name == "two_way_talk")
        return nimbora::Camera::TWO_WAY_TALK;
    if (name == "youtube_streaming")
        return nimbora::Camera::YOUTUBE_STREAMING;
    *ok = false;
    return nimbora::Camera::RECORD_VIDEO;
}

} // namespace

// The cloud's data and the rules for changing it. Nothing in here locks: the caller must hold
// SimCloud's m_mutex.
struct SimCloud::State {
    // The downloads the service offers, and its own address for their links.
    PackageShelf *packages = nullptr;
    std::string base;
    struct Share {
        // Identifies the guest: it is compared with the account's email to decide who may see the
        // camera, and shareOf() searches by it.
        std::string email;
        std::string name;
        std::string expiration;
        std::vector<nimbora::Camera_Permission> permissions;
    };
    struct Cam {
        nimbora::Camera msg; // own fields only: shares and permissions are built per viewer
        std::string owner;
        std::vector<Share> shares;
        nimbora::CameraStatus status;
        nimbora::Camera_P2p p2p;
        nimbora::Camera_Restream restream;
        nimbora::PlaybackIntervalList intervals;
        // "host:port" of the accepted p2pConnect() calls in order, for SimCloud::camera() to
        // report.
        std::vector<std::string> p2pConnects;
        // An upgrade the service was asked for runs without a camera behind
        // it: it ends after this many more reads of the camera's record.
        int upgradeReadsLeft = 0;
    };
    struct Account {
        std::string email;
        std::string password;
        unsigned userId = 0;
        unsigned bonusHours = 0;
        int trial = 0;
        // `plan` counts only while this is true. unsubscribe() clears the flag and leaves the
        // plan's data in place.
        bool subscribed = false;
        nimbora::Plan plan;
        bool suspended = false;
        std::string cardMask;
        int paymentSystem = 1;
        std::map<std::string, std::string> deviceInfo;
    };

    std::string clientId = SimCloud::kDefaultClientId;
    std::string clientSecret = SimCloud::kDefaultClientSecret;
    std::map<std::string, Account> accounts;
    // Emails in the order in which the seeds gave them, which the map above loses by sorting;
    // firstAccount() reads the front.
    std::vector<std::string> accountOrder;
    std::map<unsigned, Cam> cameras;
    std::vector<nimbora::PublicCamera> publicCameras;
    std::vector<nimbora::Plan> plans;
    std::map<std::string, std::string> accessTokens;  // token -> email
    std::map<std::string, std::string> refreshTokens; // token -> email
    unsigned nextUserId = 1;
    // Given to cameras that come without an id. A camera stored later replaces one with the same
    // id, so ids set in a seed should keep clear of the range from 5000 upwards.
    unsigned nextCameraId = 5000;

    // Goes from token to email to account. Null also results when setTokens() gave a token to an
    // email that has no account. The pointer stays valid until the account is removed from the
    // map.
    Account *accountByAccess(const std::string &token)
    {
        auto it = accessTokens.find(token);
        if (it == accessTokens.end())
            return nullptr;
        auto a = accounts.find(it->second);
        return a == accounts.end() ? nullptr : &a->second;
    }

    // Removes the account's earlier tokens first, so it has one pair at a time and a refresh token
    // works once. Another sign-in of the same account therefore ends the earlier session.
    std::pair<std::string, std::string> grantTokens(const std::string &email)
    {
        for (auto it = accessTokens.begin(); it != accessTokens.end();)
            it = it->second == email ? accessTokens.erase(it) : std::next(it);
        for (auto it = refreshTokens.begin(); it != refreshTokens.end();)
            it = it->second == email ? refreshTokens.erase(it) : std::next(it);
        std::string access = randomToken();
        std::string refresh = randomToken();
        accessTokens[access] = email;
        refreshTokens[refresh] = email;
        return {access, refresh};
    }

    // Fills in what a seed left out and keeps what it set.
    static void completeCamera(nimbora::Camera &c)
    {
        // Calling a string field's mutable accessor marks the field as present even while it is
        // empty, so these four are part of the sent message in either case.
        auto *about = c.mutable_settings()->mutable_about();
        for (auto f :
             {&nimbora::Camera_Settings_About::mutable_serialnumber,
              &nimbora::Camera_Settings_About::mutable_appversion, &nimbora::Camera_Settings_About::mutable_ipaddress,
              &nimbora::Camera_Settings_About::mutable_macaddress})
            (about->*f)();
        if (!c.has_mode())
            c.set_mode(nimbora::Camera::EVENT);
        if (!c.has_available())
            c.set_available(true);
        // A camera without a firmware status stays without one; only a status that exists is
        // completed.
        if (c.has_camera_status()) {
            auto *st = c.mutable_camera_status();
            if (!st->has_result())
                st->set_result(nimbora::Camera_CameraFotaStatus::SUCCESS);
            if (!st->has_state())
                st->set_state(nimbora::Camera_CameraFotaStatus::NO_UPDATE);
        }
    }

    // The camera as the viewer sees it: the owner with its shares, a guest
    // with its own permissions.
    nimbora::Camera view(const Cam &cam, const std::string &viewer) const
    {
        // The viewer's fields are added to a copy. Added to cam.msg itself, they would pile up
        // with each read and show one viewer's data to the next.
        nimbora::Camera c = cam.msg;
        if (cam.owner == viewer) {
            for (const Share &s : cam.shares) {
                auto *sh = c.add_share();
                sh->set_email(s.email);
                sh->set_name(s.name);
                for (auto p : s.permissions)
                    sh->add_permission(p);
            }
        } else {
            for (const Share &s : cam.shares)
                if (s.email == viewer)
                    for (auto p : s.permissions)
                        c.add_permission(p);
        }
        return c;
    }

    // A camera's own sign-in, made by the camera with the account's login
    // and password it was given: a camera not yet known joins the account
    // (with no access code until the owner stores one); a camera of the
    // same account keeps its id. 0 with *status for a refusal.
    unsigned registerCamera(const std::string &email, const std::string &password, const std::string &serial,
                            const std::string &title, const std::string &ip, int *status)
    {
        // An unknown email and a wrong password get the same 401, so the answer does not tell
        // which accounts exist.
        auto acc = accounts.find(email);
        if (acc == accounts.end() || acc->second.password != password) {
            *status = 401;
            return 0;
        }
        if (serial.empty()) {
            *status = 400;
            return 0;
        }
        // The map is keyed by id while a camera knows its serial number, hence the search through
        // all cameras. The serial must be unique across accounts.
        for (auto &kv : cameras) {
            if (kv.second.msg.settings().about().serialnumber() != serial)
                continue;
            if (kv.second.owner != email) {
                *status = 409;
                return 0;
            }
            // A camera that is already known only updates its address; the title sent with the
            // request is ignored, so the owner's own title survives.
            kv.second.msg.mutable_settings()->mutable_about()->set_ipaddress(ip);
            *status = 200;
            return kv.first;
        }
        Cam cam;
        cam.owner = email;
        nimbora::Camera &c = cam.msg;
        c.set_id(nextCameraId++);
        c.set_title(title);
        c.set_mode(nimbora::Camera::EVENT);
        c.set_available(true);
        auto *about = c.mutable_settings()->mutable_about();
        about->set_serialnumber(serial);
        about->set_appversion("ZELVO-R1.0.9");
        about->set_ipaddress(ip);
        about->set_macaddress("02:00:00:00:00:01");
        cam.intervals.set_server_datetime(1700003600);
        cameras[c.id()] = cam;
        *status = 201;
        return c.id();
    }

    // Reads of an upgrading camera's record move its upgrade on, as time
    // does for a real camera that downloads, installs and reboots.
    static constexpr int kUpgradeReads = 2;
    static void readDuringUpgrade(Cam &cam)
    {
        // With kUpgradeReads at 2, the first read lowers the counter to 1 and still shows
        // UPGRADING; the second reaches 0 and finishes the upgrade before the answer is built. The
        // test for > 0 keeps a camera without an upgrade from counting below zero.
        if (cam.upgradeReadsLeft > 0 && --cam.upgradeReadsLeft == 0)
            upgraded(cam, cam.msg.camera_status().newversion());
    }
    // The camera runs `version` now (empty: the one it had) and offers no update.
    static void upgraded(Cam &cam, const std::string &version)
    {
        auto *fs = cam.msg.mutable_camera_status();
        fs->set_result(nimbora::Camera_CameraFotaStatus::SUCCESS);
        fs->set_state(nimbora::Camera_CameraFotaStatus::NO_UPDATE);
        if (!version.empty())
            fs->set_currentversion(version);
        // Must come after the version has been copied: readDuringUpgrade() passes a reference to
        // this very field as `version`.
        fs->clear_newversion();
        // Also stops the countdown when the camera itself reported its firmware through
        // reportFirmware() before the reads ran out.
        cam.upgradeReadsLeft = 0;
    }

    // Own cameras and shared ones go to separate fields, each in the order of their ids. It does
    // not move upgrades on; cameraList() does that before it calls this.
    nimbora::CameraList list(const std::string &email) const
    {
        nimbora::CameraList list;
        for (const auto &kv : cameras)
            if (kv.second.owner == email)
                *list.add_cameras() = view(kv.second, email);
        for (const auto &kv : cameras)
            for (const Share &s : kv.second.shares)
                if (s.email == email)
                    *list.add_sharedcameras() = view(kv.second, email);
        return list;
    }
};

// --- faults ----------------------------------------------------------------

Fault Fault::status401(const std::string &path, int times)
{
    // `times` is counted down by applyFault(): 2 refuses two requests and the fault is then
    // removed, while 0 leaves it in place until clearFaults().
    Fault f;
    f.path = path;
    f.times = times;
    f.status = 401;
    return f;
}

Fault Fault::tooManyRequests(const std::string &path, int retryAfter)
{
    Fault f;
    f.path = path;
    f.status = 429;
    // A negative value leaves the header out, so a client can be tested without the hint; 0 is
    // sent as "0".
    if (retryAfter >= 0)
        f.headers.emplace_back("Retry-After", std::to_string(retryAfter));
    return f;
}

Fault Fault::notFound(const std::string &path, const std::string &message)
{
    Fault f;
    f.path = path;
    f.status = 404;
    // Without a message the body stays empty; with one it is a serialized Error, the same form
    // that sendError() gives.
    if (!message.empty()) {
        nimbora::Error e;
        e.set_code(nimbora::Error::ERROR);
        e.set_message(message);
        f.body = e.SerializeAsString();
    }
    return f;
}

Fault Fault::htmlPortal(const std::string &path)
{
    // Answers like a network's sign-in page: the status says success while the body is HTML, so a
    // client that looks at the status alone would try to parse the page.
    Fault f;
    f.path = path;
    f.status = 200;
    f.contentType = "text/html";
    f.body = "<!DOCTYPE html><html><head><title>Sign in to the network</title></head>"
             "<body><form action=\"/portal\"><input name=\"code\"></form></body></html>";
    return f;
}

Fault Fault::redirect(const std::string &path, const std::string &location)
{
    Fault f;
    f.path = path;
    f.status = 302;
    f.contentType = "text/html";
    f.headers.emplace_back("Location", location);
    f.body = "<html><body>Moved</body></html>";
    return f;
}

Fault Fault::delay(const std::string &path, int ms)
{
    // Sets no status here. applyFault() waits first and, when a fault's status is 0, lets the
    // request go on to its normal answer.
    Fault f;
    f.path = path;
    f.delayMs = ms;
    return f;
}

std::string RecordedRequest::header(const std::string &name) const
{
    // HTTP header names have no case, so both sides are lowered. The first match is returned; as a
    // missing header and an empty one both give "", use hasHeader() to tell them apart.
    const std::string n = lower(name);
    for (const auto &h : headers)
        if (lower(h.first) == n)
            return h.second;
    return std::string();
}

bool RecordedRequest::hasHeader(const std::string &name) const
{
    const std::string n = lower(name);
    for (const auto &h : headers)
        if (lower(h.first) == n)
            return true;
    return false;
}

namespace {

// Form fields and query items whose values are secrets: passwords, OAuth
// tokens, the client secret and payment card data.
bool secretName(const std::string &name)
{
    // Looks for the words anywhere in the name, so "refresh_token" and "client_secret" are both
    // covered without being listed.
    const std::string n = lower(name);
    for (const char *part : {"password", "token", "secret", "card_number", "card_code"})
        if (n.find(part) != std::string::npos)
            return true;
    return false;
}

std::string fingerprint(const std::string &value, const QByteArray &key)
{
    // A keyed hash, because a plain one could be compared with the hashes of guessed passwords.
    // The first 12 hex digits (48 bits) are enough to recognise a value that comes back.
    const QByteArray mac =
        QMessageAuthenticationCode::hash(QByteArray::fromStdString(value), key, QCryptographicHash::Sha256);
    return "redacted-" + mac.toHex().left(12).toStdString();
}

// The pairs of a form (or query) with secret values replaced; everything
// else, and a body that is no form, stays byte for byte.
std::string redactForm(const std::string &form, const QByteArray &key)
{
    std::string out;
    size_t start = 0;
    while (start <= form.size()) {
        size_t end = form.find('&', start);
        if (end == std::string::npos)
            end = form.size();
        const std::string part = form.substr(start, end - start);
        const size_t eq = part.find('=');
        // The name is decoded before the test, so "pass%77ord" is recognised as well. The value is
        // decoded before hashing, so one secret gets the same fingerprint however it was escaped.
        if (eq != std::string::npos && secretName(formDecode(part.substr(0, eq))))
            out += part.substr(0, eq + 1) + fingerprint(formDecode(part.substr(eq + 1)), key);
        else
            out += part;
        // Leaves before another "&" is added. A form that ends in "&" gets one more round with an
        // empty part, which keeps that last "&" in the output.
        if (end == form.size())
            break;
        out += '&';
        start = end + 1;
    }
    return out;
}

std::string redactHeader(const std::string &name, const std::string &value, const QByteArray &key)
{
    const std::string n = lower(name);
    if (n == "authorization" || n == "proxy-authorization") {
        // The scheme stays readable ("Bearer", "Basic").
        const size_t blank = value.find(' ');
        // The scheme is left out of the hash, so a token has the same fingerprint here as in a
        // form field and can be followed from one request to another.
        if (blank != std::string::npos)
            return value.substr(0, blank + 1) + fingerprint(value.substr(blank + 1), key);
        return fingerprint(value, key);
    }
    if (n == "cookie")
        return fingerprint(value, key);
    return value;
}

} // namespace

// --- set-up ----------------------------------------------------------------

SimCloud::SimCloud()
    : m_state(std::make_unique<State>())
{
    // Endpoints see the State alone, so packageFiles() reaches the shelf through this pointer.
    m_state->packages = &m_packages;
}

SimCloud::~SimCloud()
{
    // The server's thread uses the members, so it has to be joined before they are destroyed.
    stop();
}

bool SimCloud::loadSeedFile(const QString &path, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = "cannot read " + path;
        return false;
    }
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &pe);
    // False for text that cannot be parsed as well as for a document whose top level is an array.
    if (!doc.isObject()) {
        if (error)
            *error = path + ": " + pe.errorString();
        return false;
    }
    return loadSeed(doc.object(), error);
}

bool SimCloud::loadSeed(const QJsonObject &given, QString *error)
{
    // The address is known once the server has its port. A seed loaded before start() keeps
    // "{base}" in its texts as it stands.
    const QJsonObject seed = m_port > 0 ? withBase(given, baseUrlQ()).toObject() : given;
    std::lock_guard<std::mutex> lock(m_mutex);
    State &st = *m_state;
    // Nothing is undone on failure: entries read before the bad one stay loaded.
    auto fail = [&](const QString &what) {
        if (error)
            *error = what;
        return false;
    };
    if (seed.contains("client_id"))
        st.clientId = ss(seed.value("client_id").toString());
    if (seed.contains("client_secret"))
        st.clientSecret = ss(seed.value("client_secret").toString());

    for (const QJsonValue &v : seed.value("accounts").toArray()) {
        const QJsonObject a = v.toObject();
        State::Account acc;
        acc.email = ss(a.value("email").toString());
        if (acc.email.empty())
            return fail("an account without \"email\"");
        acc.password = ss(a.value("password").toString());
        acc.userId = st.nextUserId++;
        acc.bonusHours = unsigned(a.value("bonus_hours").toInt());
        acc.trial = a.value("trial").toInt();
        acc.cardMask = ss(a.value("card_mask").toString());
        // The presence of "plan_hours" makes the account a subscriber; the other plan fields have
        // no effect without it.
        if (a.contains("plan_hours")) {
            acc.subscribed = true;
            acc.plan.set_hours(unsigned(a.value("plan_hours").toInt()));
            acc.plan.set_cost(ss(a.value("plan_cost").toString("$0.00")));
            acc.plan.set_id(unsigned(a.value("plan_id").toInt()));
        }
        // A later seed entry with the same email replaces the account, with a new user id, but
        // must not add the email to the order a second time.
        if (!st.accounts.count(acc.email))
            st.accountOrder.push_back(acc.email);
        st.accounts[acc.email] = acc;
    }

    // Comes after the accounts because a camera's owner has to be one of them, from this seed or
    // an earlier one.
    for (const QJsonValue &v : seed.value("cameras").toArray()) {
        const QJsonObject o = v.toObject();
        State::Cam cam;
        cam.owner = ss(o.value("owner").toString());
        if (!st.accounts.count(cam.owner))
            return fail("camera owner " + o.value("owner").toString() + " is not an account");
        nimbora::Camera &c = cam.msg;
        // Read through a variant because toInt() gives 0 for a number beyond the int range. A
        // missing id also reads as 0 and is replaced from the counter.
        c.set_id(unsigned(o.value("id").toVariant().toULongLong()));
        if (c.id() == 0)
            c.set_id(st.nextCameraId++);
        c.set_title(ss(o.value("title").toString("Zelvo")));
        // 1 is SECURITY; all other values, and a missing one, give EVENT.
        c.set_mode(o.value("mode").toInt(2) == 1 ? nimbora::Camera::SECURITY : nimbora::Camera::EVENT);
        c.set_available(o.value("available").toBool(true));
        if (o.contains("thumb_url"))
            c.set_thumb_url(ss(o.value("thumb_url").toString()));
        if (o.contains("video_url"))
            c.set_video_url(ss(o.value("video_url").toString()));
        if (o.contains("storage"))
            c.set_camera_storage(unsigned(o.value("storage").toInt()));
        auto *s = c.mutable_settings();
        s->set_microphone(o.value("microphone").toBool(true));
        s->set_sleep(false);
        s->set_speaker(float(o.value("speaker").toDouble(50)));
        s->set_network(ss(o.value("network").toString()));
        s->set_bluetoothpassword(ss(o.value("access_code").toString()));
        s->set_timezone(ss(o.value("timezone").toString("UTC")));
        s->set_orientation(nimbora::Camera::Settings::AUTO);
        auto *ir = s->mutable_infrared();
        ir->set_autoenabled(true);
        ir->set_ledenabled(false);
        ir->set_deadzone_min(10);
        ir->set_deadzone_max(30);
        auto *about = s->mutable_about();
        about->set_serialnumber(ss(o.value("serial").toString()));
        about->set_appversion(ss(o.value("app_version").toString("1.0")));
        about->set_ipaddress(ss(o.value("ip").toString()));
        about->set_macaddress(ss(o.value("mac").toString("00:00:00:00:00:00")));
        // Without "firmware" the camera has no firmware status at all, and SimCloud::camera() then
        // reports state 0.
        if (o.contains("firmware")) {
            auto *fs = c.mutable_camera_status();
            fs->set_result(nimbora::Camera_CameraFotaStatus::SUCCESS);
            fs->set_currentversion(ss(o.value("firmware").toString()));
            if (o.contains("new_firmware"))
                fs->set_newversion(ss(o.value("new_firmware").toString()));
            const int state = o.value("fota_state").toInt(0);
            // Checked before the cast, since the number comes straight from the seed and may name
            // no state.
            if (!nimbora::Camera_CameraFotaStatus_State_IsValid(state))
                return fail("bad fota_state");
            fs->set_state(nimbora::Camera_CameraFotaStatus_State(state));
        }
        for (const QJsonValue &sv : o.value("shared_with").toArray()) {
            const QJsonObject so = sv.toObject();
            State::Share share;
            share.email = ss(so.value("email").toString());
            share.name = ss(so.value("name").toString());
            share.expiration = ss(so.value("expiration").toString());
            for (const QJsonValue &p : so.value("permissions").toArray()) {
                bool ok = false;
                const auto perm = permissionOf(p.toString(), &ok);
                if (!ok)
                    return fail("unknown permission " + p.toString());
                share.permissions.push_back(perm);
            }
            cam.shares.push_back(share);
        }
        cam.status.set_illuminance(float(o.value("illuminance").toDouble(12.5)));
        cam.status.set_irledon(o.value("ir_led").toBool(false));
        cam.p2p.set_url(ss(o.value("p2p_url").toString("rtsp://127.0.0.1:8554/p2p")));
        cam.p2p.set_audio_port(unsigned(o.value("p2p_audio_port").toInt(1000)));
        cam.restream.set_server(ss(o.value("restream_server").toString("rtmp://127.0.0.1/live")));
        cam.restream.set_url(ss(o.value("restream_url").toString("rtmp://127.0.0.1/live/stream")));
        // The cloud's clock for the recordings: fixed unless the seed names it
        // (the demo's seed gives "now", so its recordings are recent).
        const quint64 serverTime = o.contains("server_datetime")
            ? quint64(o.value("server_datetime").toVariant().toULongLong())
            : quint64(1700003600);
        cam.intervals.set_server_datetime(serverTime);
        cam.intervals.set_server_datetime_utc(serverTime);
        for (const QJsonValue &iv : o.value("intervals").toArray()) {
            const QJsonArray pair = iv.toArray();
            auto *in = cam.intervals.add_video();
            // Each interval is a pair [start, end] in seconds. The simulated clock has no zone
            // offset, so the UTC fields below take the same numbers.
            in->set_start(pair.at(0).toVariant().toULongLong());
            in->set_end(pair.at(1).toVariant().toULongLong());
            in->set_start_utc(in->start());
            in->set_end_utc(in->end());
        }
        // `c` refers to the local `cam`, so this has to run before the copy goes into the map.
        State::completeCamera(c);
        st.cameras[c.id()] = cam;
    }

    // Public cameras and plans are appended, unlike accounts and cameras, which are replaced by
    // key. Loading the same seed twice lists them twice.
    for (const QJsonValue &v : seed.value("public_cameras").toArray()) {
        const QJsonObject o = v.toObject();
        nimbora::PublicCamera p;
        p.set_id(unsigned(o.value("id").toInt()));
        if (o.contains("title"))
            p.set_title(ss(o.value("title").toString()));
        if (o.contains("video_url"))
            p.set_video_url(ss(o.value("video_url").toString()));
        if (o.contains("thumb_url"))
            p.set_thumb_url(ss(o.value("thumb_url").toString()));
        st.publicCameras.push_back(p);
    }

    for (const QJsonValue &v : seed.value("plans").toArray()) {
        const QJsonObject o = v.toObject();
        nimbora::Plan p;
        p.set_id(unsigned(o.value("id").toInt()));
        p.set_hours(unsigned(o.value("hours").toInt()));
        p.set_cost(ss(o.value("cost").toString()));
        p.set_is_custom(o.value("is_custom").toBool(false));
        p.set_is_trial(o.value("is_trial").toBool(false));
        st.plans.push_back(p);
    }
    return true;
}

std::string SimCloud::firstAccount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->accountOrder.empty() ? std::string() : m_state->accountOrder.front();
}

void SimCloud::addGeneratedCameras(const std::string &owner, int n)
{
    // The owner is not checked here. It should be the email of an account, as the cameras show up
    // in that account's list.
    std::lock_guard<std::mutex> lock(m_mutex);
    State &st = *m_state;
    for (int i = 0; i < n; ++i) {
        State::Cam cam;
        cam.owner = owner;
        nimbora::Camera &c = cam.msg;
        c.set_id(st.nextCameraId++);
        c.set_title("Camera " + std::to_string(c.id()));
        // Alternates, beginning with EVENT, so a list of two or more cameras has both modes.
        c.set_mode(i % 2 ? nimbora::Camera::SECURITY : nimbora::Camera::EVENT);
        c.set_available(true);
        // The two "%u" are not filled in here; they are part of the text that the client receives.
        c.set_thumb_url("https://media.zelvo.example/thumbs/" + std::to_string(c.id()) + "_%ux%u.jpg");
        c.set_video_url("https://media.zelvo.example/live/" + std::to_string(c.id()) + "/high/index.m3u8");
        c.set_camera_storage(10);
        auto *s = c.mutable_settings();
        s->set_microphone(true);
        s->set_sleep(false);
        s->set_speaker(40);
        s->set_network("Office");
        s->set_bluetoothpassword("code" + std::to_string(c.id()));
        s->set_timezone("Europe/Berlin");
        auto *about = s->mutable_about();
        about->set_serialnumber("ZS" + std::to_string(100000 + c.id()));
        about->set_appversion("1.4");
        about->set_ipaddress("10.0." + std::to_string((c.id() / 250) % 250) + "." + std::to_string(c.id() % 250));
        about->set_macaddress("02:00:00:00:00:01");
        auto *fs = c.mutable_camera_status();
        fs->set_result(nimbora::Camera_CameraFotaStatus::SUCCESS);
        fs->set_state(nimbora::Camera_CameraFotaStatus::NO_UPDATE);
        fs->set_currentversion("ZELVO-R1.0.5");
        cam.intervals.set_server_datetime(1700003600);
        st.cameras[c.id()] = cam;
    }
}

// --- serving ---------------------------------------------------------------

bool SimCloud::start(const ServerOptions &options)
{
    // Ends a server that is still running, so start() can be called again with other options.
    stop();
    m_options = options;
    if (options.tls)
        m_server = std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
    else
        m_server = std::make_unique<httplib::Server>();
    // An SSLServer is not valid when its certificate or key cannot be loaded.
    if (!m_server->is_valid())
        return false;
    auto handler = [this](const httplib::Request &req, httplib::Response &res) { handle(req, res); };
    // One pattern takes all paths, so httplib does no routing of its own and kRoutes decides
    // alone.
    const std::string any = "/(.*)";
    m_server->Get(any, handler);
    m_server->Post(any, handler);
    m_server->Put(any, handler);
    m_server->Delete(any, handler);
    m_server->Patch(any, handler);
    m_server->set_keep_alive_max_count(100);
    m_server->set_tcp_nodelay(true);
    // The system picks a free port. baseUrl() contains it, so the state's copy for the package
    // links can be set only now, and it has to be set before the thread below takes requests.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state->base = baseUrl();
    }
    if (m_port <= 0)
        return false;
    // Opened before the server thread starts, so the first request is already logged.
    if (!options.logFile.empty() && !openLog(options.logFile))
        return false;
    // stop() above has set this. Left set, it would cut the delays of faults to nothing.
    m_stopping = false;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // listen_after_bind marks the server running only once its loop starts.
    for (int i = 0; i < 500 && !m_server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Also reached when the wait ran out, after 500 steps of 2 ms, which is about a second.
    return true;
}

void SimCloud::stop()
{
    // Both signals must come before the join: the flag ends the delays in applyFault(), and
    // release() ends stalled package bodies, which could otherwise hold the join for up to 120
    // seconds.
    m_stopping = true;
    m_packages.release();
    if (m_server)
        m_server->stop();
    // Joined without holding m_mutex, since requests that are still being answered need it to
    // finish.
    if (m_thread.joinable())
        m_thread.join();
    m_server.reset();
    // The log is closed after the join, when no request can write to the descriptor. All steps
    // here do nothing when the server was never started.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_logFd >= 0) {
        ::close(m_logFd);
        m_logFd = -1;
    }
}

bool SimCloud::openLog(const std::string &path)
{
    // It names who signed in and what they did: the user's alone, also
    // when an earlier run left it readable by others.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // open() applies its mode only to a file that it creates, so one that already exists gets its
    // mode here. If that fails, the log is not used.
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return false;
    }
    // A new key for each run, so fingerprints from different runs do not match. fillRange() counts
    // 32-bit words, so the 32 bytes are 8 of them.
    QByteArray key(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(key.data()), key.size() / 4);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logFd = fd;
    m_logKey = key;
    return true;
}

std::string SimCloud::baseUrl() const
{
    // The "/" at the end is needed: PackageShelf::serve() appends "packages/" to it directly.
    return std::string(m_options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + "/";
}

std::string SimCloud::refusedBaseUrl()
{
    // Take a free port from the system and give it back: nothing listens there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // Stays in use when no socket can be made or bound.
    int port = 1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        ::close(fd);
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

std::vector<RecordedRequest> SimCloud::requests() const
{
    // Returns a copy, so the caller can go through it while the server goes on recording.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<RecordedRequest> SimCloud::requestsTo(const std::string &pathPrefix) const
{
    std::vector<RecordedRequest> out;
    // requests() takes the lock itself, so it must not be held here.
    for (const RecordedRequest &r : requests())
        if (r.path.compare(0, pathPrefix.size(), pathPrefix) == 0)
            out.push_back(r);
    return out;
}

void SimCloud::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

void SimCloud::addFault(const Fault &fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(fault);
}

void SimCloud::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

void SimCloud::setTokens(const std::string &email, const std::string &access, const std::string &refresh)
{
    // Replaces both tokens of the account. An empty text leaves it without a token of that kind,
    // so two empty ones sign it out.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_state->accessTokens.begin(); it != m_state->accessTokens.end();)
        it = it->second == email ? m_state->accessTokens.erase(it) : std::next(it);
    for (auto it = m_state->refreshTokens.begin(); it != m_state->refreshTokens.end();)
        it = it->second == email ? m_state->refreshTokens.erase(it) : std::next(it);
    if (!access.empty())
        m_state->accessTokens[access] = email;
    if (!refresh.empty())
        m_state->refreshTokens[refresh] = email;
}

void SimCloud::expireAccessTokens()
{
    // The refresh tokens stay, so a client meets a 401 and can still get a new pair from
    // oauthToken().
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state->accessTokens.clear();
}

std::string SimCloud::accessTokenOf(const std::string &email) const
{
    // The map runs from token to email, hence the search. At most one entry fits, because
    // grantTokens() and setTokens() remove the account's older ones.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &kv : m_state->accessTokens)
        if (kv.second == email)
            return kv.first;
    return std::string();
}

std::string SimCloud::refreshTokenOf(const std::string &email) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &kv : m_state->refreshTokens)
        if (kv.second == email)
            return kv.first;
    return std::string();
}

std::string SimCloud::passwordOf(const std::string &email) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_state->accounts.find(email);
    return it == m_state->accounts.end() ? std::string() : it->second.password;
}

std::string SimCloud::cameraListBody(const std::string &email) const
{
    // The same message that cameraList() sends, but reading it here does not move an upgrade on.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->list(email).SerializeAsString();
}

SimCloud::CameraView SimCloud::camera(unsigned id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unknown id returns this view with its default values.
    CameraView v;
    auto it = m_state->cameras.find(id);
    if (it == m_state->cameras.end())
        return v;
    const State::Cam &c = it->second;
    v.exists = true;
    v.owner = c.owner;
    v.title = c.msg.title();
    v.accessPassword = c.msg.settings().bluetoothpassword();
    v.serial = c.msg.settings().about().serialnumber();
    v.ip = c.msg.settings().about().ipaddress();
    v.mode = c.msg.mode();
    v.fotaState = c.msg.has_camera_status() ? c.msg.camera_status().state() : 0;
    v.storage = c.msg.camera_storage();
    for (const auto &s : c.shares)
        v.shareEmails.push_back(s.email);
    v.p2pConnects = c.p2pConnects;
    return v;
}

std::map<std::string, std::string> SimCloud::deviceInfo(const std::string &email) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_state->accounts.find(email);
    return it == m_state->accounts.end() ? std::map<std::string, std::string>() : it->second.deviceInfo;
}

bool SimCloud::hasSubscription(const std::string &email) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_state->accounts.find(email);
    return it != m_state->accounts.end() && it->second.subscribed;
}

void SimCloud::record(const httplib::Request &req)
{
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    // req.path comes without the query, so the query is cut from the full target, still encoded as
    // it was sent.
    const size_t q = req.target.find('?');
    if (q != std::string::npos)
        r.query = req.target.substr(q + 1);
    for (const auto &h : req.headers)
        r.headers.emplace_back(h.first, h.second);
    r.body = req.body;
    // Also held while the log line is written, so the lines of parallel requests do not mix.
    // m_requests keeps the values in full; the redaction below concerns the file alone.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(r);
    if (m_logFd >= 0) {
        // The log is for reading what the program sent: secrets in it are
        // replaced by a fingerprint under this run's own key, so the same
        // token is still seen to come back while none can be read or tried.
        QJsonObject o;
        o["method"] = qs(r.method);
        o["path"] = qs(r.path);
        o["query"] = qs(redactForm(r.query, m_logKey));
        QJsonObject hs;
        for (const auto &h : r.headers)
            hs[qs(h.first)] = qs(redactHeader(h.first, h.second, m_logKey));
        o["headers"] = hs;
        // Makes bytes of a protobuf or other binary body printable, while "=&[]" stay so that a
        // form can still be read. An escape in the body is escaped once more: "a%20b" is logged as
        // "a%2520b".
        o["body"] =
            QString::fromLatin1(QByteArray::fromStdString(redactForm(r.body, m_logKey)).toPercentEncoding("=&[]"));
        const std::string line = QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() + "\n";
        size_t done = 0;
        // write() may take less than it was given or be interrupted by a signal, so it is
        // repeated. On another error the rest of the line is dropped and the request is still
        // answered.
        while (done < line.size()) {
            const ssize_t n = ::write(m_logFd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
    }
}

bool SimCloud::applyFault(const httplib::Request &req, httplib::Response &res)
{
    // Copied out, because the entry may be erased below and the delay has to run without the lock,
    // or all other requests would wait as well.
    Fault fault;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Faults are tried in the order in which they were added, and the first that fits is used.
        auto it = std::find_if(m_faults.begin(), m_faults.end(), [&](const Fault &f) {
            if (f.method != "*" && f.method != req.method)
                return false;
            if (!f.path.empty() && f.path.back() == '*')
                return req.path.compare(0, f.path.size() - 1, f.path, 0, f.path.size() - 1) == 0;
            return req.path == f.path;
        });
        if (it == m_faults.end())
            return false;
        fault = *it;
        // A fault with 1 is used once and then removed. One that starts at 0 or below is not
        // counted and stays.
        if (it->times > 0 && --it->times == 0)
            m_faults.erase(it);
    }
    // Wait in short steps so that stopping the server never waits for a delay.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault.delayMs);
    while (!m_stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // False sends the request on to route(), so a fault without a status is a pure delay.
    if (fault.status == 0)
        return false;
    res.status = fault.status;
    for (const auto &h : fault.headers)
        res.set_header(h.first.c_str(), h.second);
    res.set_content(fault.body, fault.contentType.c_str());
    return true;
}

void SimCloud::handle(const httplib::Request &req, httplib::Response &res)
{
    // Handled before the faults, so a fault for all paths cannot lock out the calls that manage
    // faults.
    if (req.path.compare(0, 6, "/_sim/") == 0) {
        handleAdmin(req, res);
        return;
    }
    // Media requests skip the recording and the faults. Without a media folder they are treated
    // like other paths: recorded and passed on to route().
    if (req.path.compare(0, 7, "/media/") == 0 && req.method == "GET") {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool served = !m_mediaDir.empty();
        // Released before serveMedia(), which locks the same mutex to copy the folder's name.
        lock.unlock();
        if (served) {
            serveMedia(req, res);
            return;
        }
    }
    // Recorded before a fault can answer, so refused and delayed requests are in the list as well.
    record(req);
    if (applyFault(req, res))
        return;
    route(req, res);
}

void SimCloud::setMediaDir(const std::string &dir)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mediaDir = dir;
}

void SimCloud::serveMedia(const httplib::Request &req, httplib::Response &res)
{
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dir = m_mediaDir;
    }
    // 7 is the length of "/media/".
    const std::string name = req.path.substr(7);
    struct stat info {};
    const std::string path = dir + "/" + name;
    // Shared because the provider below must be copyable and reads the file after this function
    // has returned.
    auto in = std::make_shared<std::ifstream>();
    // The name is tested before it reaches the file system. The check for a regular file is needed
    // because opening a folder as a stream can succeed.
    if (plainFileName(name) && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        in->open(path, std::ios::binary);
    // A refused name leaves the stream unopened, so it gets the same 404 as a missing file.
    if (!in->is_open() || !*in) {
        res.status = 404;
        res.set_content("Not found", "text/plain");
        return;
    }
    // Read as the client takes it: the folder also holds the camera's long
    // live clip, and a player asks for many ranges of a file. The status is
    // left to the server: 200, or 206 for a range.
    res.set_content_provider(size_t(info.st_size), mediaType(name),
                             [in](size_t offset, size_t length, httplib::DataSink &sink) {
                                 char buffer[64 * 1024];
                                 // A read that hit the end of the file leaves the stream in a
                                 // failed state, in which seekg() does nothing.
                                 in->clear();
                                 in->seekg(std::streamoff(offset));
                                 // Sends the whole length asked for in this one call, in pieces of
                                 // at most 64 KiB.
                                 while (length > 0) {
                                     in->read(buffer, std::streamsize(std::min(length, sizeof buffer)));
                                     const std::streamsize got = in->gcount();
                                     if (got <= 0 || !sink.write(buffer, size_t(got)))
                                         return false; // the file shrank, or the client has gone
                                     length -= size_t(got);
                                 }
                                 return true;
                             });
}

// Admin endpoints of the stand-alone program: the request log, faults and
// token expiry. They are not recorded.
void SimCloud::handleAdmin(const httplib::Request &req, httplib::Response &res)
{
    if (req.method == "GET" && req.path == "/_sim/requests") {
        QJsonArray all;
        // requests() locks and copies, so the JSON is built without holding the mutex.
        for (const RecordedRequest &r : requests()) {
            QJsonObject o;
            o["method"] = qs(r.method);
            o["path"] = qs(r.path);
            o["query"] = qs(r.query);
            o["body"] = qs(r.body);
            QJsonObject hs;
            for (const auto &h : r.headers)
                hs[qs(h.first)] = qs(h.second);
            o["headers"] = hs;
            all.append(o);
        }
        res.set_content(QJsonDocument(all).toJson(QJsonDocument::Compact).toStdString(), "application/json");
        return;
    }
    if (req.method == "POST" && req.path == "/_sim/faults") {
        // A body that is no JSON object reads as an empty one, and each field takes its default:
        // all methods, an empty path, one use, no delay, status 0.
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object();
        Fault f;
        f.method = ss(o.value("method").toString("*"));
        f.path = ss(o.value("path").toString());
        f.times = o.value("times").toInt(1);
        f.delayMs = o.value("delay_ms").toInt(0);
        f.status = o.value("status").toInt(0);
        f.body = ss(o.value("body").toString());
        f.contentType = ss(o.value("content_type").toString("application/x-protobuf"));
        const QJsonObject hs = o.value("headers").toObject();
        for (auto it = hs.begin(); it != hs.end(); ++it)
            f.headers.emplace_back(ss(it.key()), ss(it.value().toString()));
        addFault(f);
        res.status = 204;
        return;
    }
    if (req.method == "POST" && req.path == "/_sim/expire-tokens") {
        expireAccessTokens();
        res.status = 204;
        return;
    }
    if (req.method == "DELETE" && req.path == "/_sim/requests") {
        clearRequests();
        res.status = 204;
        return;
    }
    res.status = 404;
}

namespace {

void sendMessage(httplib::Response &res, const google::protobuf::MessageLite &msg, int status = 200)
{
    res.status = status;
    res.set_content(msg.SerializeAsString(), "application/x-protobuf");
}

void sendError(httplib::Response &res, int status, const std::string &message)
{
    // Errors go out as protobuf messages. The token endpoint and the check of the access token
    // answer in JSON through sendJson() instead.
    nimbora::Error e;
    e.set_code(nimbora::Error::ERROR);
    if (!message.empty())
        e.set_message(message);
    sendMessage(res, e, status);
}

void sendJson(httplib::Response &res, int status, const QJsonObject &o)
{
    res.status = status;
    res.set_content(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

bool allDigits(const std::string &v)
{
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool truthy(const std::string &v)
{
    // All other texts count as false, "on" and "TRUE" included.
    return v == "1" || v == "true";
}

} // namespace

// --- endpoints ---------------------------------------------------------------

namespace {

using State = SimCloud::State;

// One request as an endpoint sees it: the state (under the server's lock),
// the parsed form, the path's {} segments, and once resolved the caller's
// account and the camera the path names.
struct Call {
    const httplib::Request &req;
    httplib::Response &res;
    State &st;
    Form form;
    std::vector<std::string> params{};
    // `me` and `cam` point into the State's maps, so they are good only while route() holds the
    // lock. `me` is null in an endpoint for Access::Anyone, and `cam` is set only for Owner and
    // Guest endpoints.
    State::Account *me = nullptr;
    unsigned camId = 0;
    State::Cam *cam = nullptr;
    bool guest = false; // the camera is shared with the caller

    // A missing field and an empty one both give ""; use formValue() where the difference matters.
    std::string field(const std::string &key) const
    {
        const std::string *v = formValue(form, key);
        return v ? *v : std::string();
    }
    const std::string &method() const { return req.method; }
    void status(int code) { res.status = code; }
};

using Handler = void (*)(Call &);

// Who may make a call: anyone, a signed-in account, or for a camera's calls
// its owner only or a guest it is shared with as well.
enum class Access { Anyone, Account, Owner, Guest };

struct Route {
    const char *method; // "*": any method
    const char *path;   // "{}" stands for one non-empty segment
    Access access;
    Handler handler;
};

// Matches a path against a route's pattern, collecting the {} segments.
bool matchPath(const std::string &pattern, const std::string &path, std::vector<std::string> *params)
{
    // "/api/plans/{}/calculation" fits "/api/plans/24/calculation" and collects "24". On a
    // mismatch, segments already collected stay in *params, so the caller has to clear it.
    size_t p = 0, q = 0;
    while (p < pattern.size() && q <= path.size()) {
        if (pattern.compare(p, 2, "{}") == 0) {
            // find() gives npos in the last segment, which min() turns into the end of the path.
            // An empty segment is refused, so "/packages/" does not fit "/packages/{}".
            const size_t end = std::min(path.find('/', q), path.size());
            if (end == q)
                return false;
            params->push_back(path.substr(q, end - q));
            p += 2;
            q = end;
        } else if (q < path.size() && pattern[p] == path[q]) {
            ++p;
            ++q;
        } else {
            return false;
        }
    }
    // Both have to be used up: a path that goes on after the pattern is no match, and neither is
    // one that ends before it.
    return p == pattern.size() && q == path.size();
}

// --- sign-in and accounts without a token

// OAuth 2.0 token endpoint: password and refresh-token grants.
void oauthToken(Call &c)
{
    State &st = c.st;
    // The client is checked first, so wrong client credentials get this answer whatever the user's
    // name and password are.
    if (c.field("client_id") != st.clientId || c.field("client_secret") != st.clientSecret)
        return sendJson(c.res, 400,
                        {{"error", "invalid_client"}, {"error_description", "The client credentials are invalid"}});
    std::string email;
    const std::string grant = c.field("grant_type");
    if (grant == "password") {
        auto it = st.accounts.find(c.field("username"));
        if (it == st.accounts.end() || it->second.password != c.field("password"))
            return sendJson(c.res, 401, {{"error", "invalid_grant"}});
        email = it->first;
    } else if (grant == "refresh_token") {
        auto it = st.refreshTokens.find(c.field("refresh_token"));
        if (it == st.refreshTokens.end())
            return sendJson(c.res, 400, {{"error", "invalid_grant"}, {"error_description", "Invalid refresh token"}});
        // A copy is needed here: grantTokens() erases the very entry that `it` points to.
        email = it->second;
    } else {
        return sendJson(c.res, 400, {{"error", "unsupported_grant_type"}});
    }
    const auto tokens = st.grantTokens(email);
    // The 3600 seconds are only announced. No clock runs here: an access token ends through
    // expireAccessTokens(), setTokens() or a new grant.
    sendJson(c.res, 200,
             {{"access_token", qs(tokens.first)},
              {"expires_in", 3600},
              {"token_type", "bearer"},
              {"scope", QJsonValue::Null},
              {"refresh_token", qs(tokens.second)}});
}

void oauthTokenWrongMethod(Call &c)
{
    // kRoutes lists the POST route for this path first, so only the other methods arrive here.
    sendError(c.res, 405, "Method not allowed");
}

void registerAccount(Call &c)
{
    // A simple check: an "@" somewhere and a password that is not empty. The new account gets no
    // token, so the client still has to sign in through oauthToken().
    const std::string email = c.field("email");
    if (email.find('@') == std::string::npos || c.field("password").empty())
        return sendError(c.res, 400, "Invalid email or password");
    if (c.st.accounts.count(email))
        return sendError(c.res, 400, "This email is already used");
    State::Account acc;
    acc.email = email;
    acc.password = c.field("password");
    acc.userId = c.st.nextUserId++;
    c.st.accounts[email] = acc;
    c.status(201);
}

void resetPassword(Call &c)
{
    // Answers success whatever email was sent and changes nothing.
    c.status(200);
}

// The camera's side of the service: a camera joins an account.
void registerCamera(Call &c)
{
    int status = 0;
    // The status is 201 for a new camera and 200 for one that the account already had. Id 0 marks
    // a refusal, which works because stored cameras are not given that id.
    const unsigned id = c.st.registerCamera(c.field("username"), c.field("password"), c.field("serial"),
                                            c.field("title"), c.field("ip"), &status);
    if (id == 0)
        return sendError(c.res, status,
                         status == 409       ? "The camera belongs to another account"
                             : status == 401 ? "Invalid credentials"
                                             : "Invalid camera");
    sendJson(c.res, status, {{"id", int(id)}});
}

// The camera's side: after an upgrade and its reboot, a camera reports the
// firmware it runs, proving itself with its access code.
void reportFirmware(Call &c)
{
    unsigned id = 0;
    if (!parseUnsigned(c.field("id"), &id) || c.field("version").empty())
        return sendError(c.res, 400, "Invalid report");
    auto it = c.st.cameras.find(id);
    if (it == c.st.cameras.end())
        return sendError(c.res, 404, "Camera not found");
    const std::string &code = it->second.msg.settings().bluetoothpassword();
    // The test for an empty code matters: a camera whose owner has not stored one yet would
    // otherwise accept a report with no code.
    if (code.empty() || c.field("code") != code)
        return sendError(c.res, 401, "Invalid credentials");
    State::upgraded(it->second, c.field("version"));
    sendJson(c.res, 200, {{"id", int(id)}});
}

void demoCameras(Call &c)
{
    nimbora::CameraList list;
    for (const auto &pc : c.st.publicCameras)
        *list.add_publiccameras() = pc;
    sendMessage(c.res, list);
}

// --- the signed-in account

void plans(Call &c)
{
    nimbora::PlanList list;
    for (const auto &plan : c.st.plans)
        *list.add_planes() = plan;
    sendMessage(c.res, list);
}

void planCalculation(Call &c)
{
    unsigned hours = 0;
    // Zero is refused along with texts that are no number.
    if (!parseUnsigned(c.params[0], &hours) || hours == 0)
        return sendError(c.res, 400, "Invalid number of hours");
    nimbora::Plan plan;
    plan.set_hours(hours);
    plan.set_is_custom(true);
    char cost[32];
    // 12 cents an hour, split into dollars and cents: 24 hours are 288 cents, so 288 / 100 = 2 and
    // 288 % 100 = 88 give "$2.88". subscribe() uses the same formula, and the two must stay equal.
    std::snprintf(cost, sizeof cost, "$%u.%02u", hours * 12 / 100, hours * 12 % 100);
    plan.set_cost(cost);
    sendMessage(c.res, plan);
}

void setPaymentMethod(nimbora::User_PaymentMethod *pm, const State::Account &me)
{
    pm->set_system(nimbora::User_PaymentMethod_System(me.paymentSystem));
    pm->set_mask(me.cardMask);
    // A fixed time, so the answer does not depend on when it is asked for; user() gives the same
    // one for the subscription.
    pm->set_next_payment_date(1700600000);
    pm->set_suspended(me.suspended);
}

void user(Call &c)
{
    const State::Account &me = *c.me;
    nimbora::User u;
    u.set_user_id(me.userId);
    u.set_user_name(me.email);
    u.set_has_password(true);
    u.set_trial(nimbora::User_Trial(me.trial));
    u.set_bonus_hours(me.bonusHours);
    // The payment method and the subscription are left out when the account has none, so a client
    // sees their absence and not empty messages.
    if (!me.cardMask.empty())
        setPaymentMethod(u.mutable_payment_method(), me);
    if (me.subscribed) {
        auto *sub = u.mutable_subscription();
        *sub->mutable_plan() = me.plan;
        sub->set_next_payment_date(1700600000);
        sub->set_suspended(me.suspended);
    }
    // Lists the account's own cameras; those shared with it appear only in cameraList().
    for (const auto &kv : c.st.cameras) {
        if (kv.second.owner != me.email)
            continue;
        auto *cam = u.add_cameras();
        cam->set_id(kv.first);
        // The cast relies on both enums using the same number for the same mode.
        cam->set_mode(nimbora::User_Cameras_Mode(kv.second.msg.mode()));
        cam->set_title(kv.second.msg.title());
        cam->set_camera_storage(kv.second.msg.camera_storage());
    }
    sendMessage(c.res, u);
}

void changePassword(Call &c)
{
    if (c.field("password").empty())
        return sendError(c.res, 400, "Password must not be empty");
    // Tokens already given out stay valid, so the client remains signed in.
    c.me->password = c.field("password");
    c.status(200);
}

void paymentMethod(Call &c)
{
    if (c.me->cardMask.empty())
        return sendError(c.res, 404, "No payment method");
    nimbora::User_PaymentMethod pm;
    setPaymentMethod(&pm, *c.me);
    sendMessage(c.res, pm);
}

void unsubscribe(Call &c)
{
    if (!c.me->subscribed)
        return sendError(c.res, 404, "No subscription");
    // The saved card and the storage of the cameras are not touched.
    c.me->subscribed = false;
    c.status(200);
}

void subscribe(Call &c)
{
    State::Account &me = *c.me;
    unsigned hours = 0;
    unsigned planId = 0;
    if (!parseUnsigned(c.field("hours"), &hours) || !parseUnsigned(c.field("plan"), &planId))
        return sendError(c.res, 400, "Invalid plan or number of hours");
    const auto plan =
        std::find_if(c.st.plans.begin(), c.st.plans.end(), [&](const nimbora::Plan &p) { return p.id() == planId; });
    if (plan == c.st.plans.end())
        return sendError(c.res, 404, "Plan not found");
    // A custom plan takes 12 to 720 hours, both included. Another plan must be ordered with
    // exactly its own hours, so 24 passes for a plan of 24 and 25 is refused.
    if (plan->is_custom() ? (hours < 12 || hours > 720) : hours != plan->hours())
        return sendError(c.res, 400, "Invalid number of hours");
    if (c.field("card_code").size() != 3 || !allDigits(c.field("card_code")))
        return sendError(c.res, 400, "Invalid card code");
    // Asks whether the field is there, not whether it is filled: an empty card number is a failed
    // attempt with a new card and must not fall back to the saved one.
    if (formValue(c.form, "card_number")) {
        const std::string card = c.field("card_number");
        // The date has to be the first day of a month, as in "2030-07-01".
        static const std::regex date("^(\\d{4})-(0[1-9]|1[0-2])-01$");
        if (card.size() != 16 || !allDigits(card))
            return sendError(c.res, 400, "Invalid card number");
        if (!std::regex_match(c.field("expiration_date"), date))
            return sendError(c.res, 400, "Invalid expiration date");
        if (c.field("first_name").empty() || c.field("last_name").empty() || c.field("zip").size() != 5)
            return sendError(c.res, 400, "Invalid billing data");
        // Keeps the last four of the 16 digits; the full number is not stored in the account.
        me.cardMask = "**** **** **** " + card.substr(12);
    } else if (me.cardMask.empty()) {
        return sendError(c.res, 400, "No saved payment method");
    }
    // All refusals lie above, so a refused order leaves the account as it was.
    me.subscribed = true;
    me.suspended = false;
    me.plan = *plan;
    // Set after the copy, as the listed plan's own hours are not what was ordered when the plan is
    // custom.
    me.plan.set_hours(hours);
    if (plan->is_custom()) {
        char cost[32];
        std::snprintf(cost, sizeof cost, "$%u.%02u", hours * 12 / 100, hours * 12 % 100);
        me.plan.set_cost(cost);
    }
    c.status(201);
}

void setStorage(Call &c)
{
    static const std::regex key("^cameras\\[(\\d+)\\]\\[(id|storage_ratio)\\]$");
    // Collects the two fields of a row by index, in whatever order they come:
    // "cameras[0][id]=5000" and "cameras[0][storage_ratio]=10" make rows[0] the pair {5000, 10}. A
    // row without an id keeps 0 and fails as an unknown camera.
    std::map<unsigned, std::pair<unsigned, unsigned>> rows;
    for (const auto &kv : c.form) {
        std::smatch km;
        unsigned index = 0, value = 0;
        if (!std::regex_match(kv.first, km, key) || !parseUnsigned(km[1], &index) || !parseUnsigned(kv.second, &value))
            return sendError(c.res, 400, "Invalid storage form");
        (km[2] == "id" ? rows[index].first : rows[index].second) = value;
    }
    unsigned sum = 0;
    // This loop only checks and adds up; the one below writes. A form with one bad row therefore
    // changes no camera.
    for (const auto &row : rows) {
        auto it = c.st.cameras.find(row.second.first);
        if (it == c.st.cameras.end() || it->second.owner != c.me->email)
            return sendError(c.res, 404, "Camera not found");
        sum += row.second.second;
    }
    // The split never exceeds the plan's hours and the bonus.
    const unsigned total = (c.me->subscribed ? c.me->plan.hours() : 0) + c.me->bonusHours;
    // A plan of 24 hours and a bonus of 6 allow 30: 10 and 20 pass, 10 and 21 do not. Without a
    // subscription the bonus alone counts.
    if (sum > total)
        return sendError(c.res, 400, "The storage exceeds the plan");
    for (const auto &row : rows)
        c.st.cameras[row.second.first].msg.set_camera_storage(row.second.second);
    c.status(200);
}

void deviceInfo(Call &c)
{
    // Adds to what earlier calls stored; a field sent again replaces its old value.
    for (const auto &kv : c.form)
        c.me->deviceInfo[kv.first] = kv.second;
    c.status(201);
}

void cameraList(Call &c)
{
    const std::string &me = c.me->email;
    // One request for the list counts as one read of each camera that the caller can see, so
    // asking for the list is enough to bring an upgrade to its end.
    for (auto &kv : c.st.cameras) {
        const auto &shares = kv.second.shares;
        if (kv.second.owner == me
            || std::any_of(shares.begin(), shares.end(), [&](const State::Share &s) { return s.email == me; }))
            State::readDuringUpgrade(kv.second);
    }
    sendMessage(c.res, c.st.list(c.me->email));
}

// --- one camera of the account (its owner's, or shared with it)

void camera(Call &c)
{
    // Counted before the answer is built, so the read that finishes an upgrade already shows the
    // new version.
    State::readDuringUpgrade(*c.cam);
    sendMessage(c.res, c.st.view(*c.cam, c.me->email));
}

void deleteCamera(Call &c)
{
    // The shares go with the camera, so it disappears for its guests too. c.cam points to freed
    // memory from here on.
    c.st.cameras.erase(c.camId);
    c.status(200);
}

void updateCamera(Call &c)
{
    nimbora::Camera &cam = c.cam->msg;
    auto *s = cam.mutable_settings();
    // Fields are applied in the order of the form and unknown names are skipped. Those ahead of an
    // invalid "mode" have already taken effect when the call is refused.
    for (const auto &kv : c.form) {
        const std::string &k = kv.first, &v = kv.second;
        if (k == "title")
            cam.set_title(v);
        else if (k == "microphone")
            s->set_microphone(truthy(v));
        else if (k == "sleep")
            s->set_sleep(truthy(v));
        else if (k == "speaker")
            s->set_speaker(std::strtof(v.c_str(), nullptr));
        else if (k == "mode") {
            // With just these two texts let through, std::stoi() cannot throw and the cast gives a
            // mode that exists.
            if (v != "1" && v != "2")
                return sendError(c.res, 400, "Invalid mode");
            cam.set_mode(nimbora::Camera_Mode(std::stoi(v)));
        } else if (k == "infraredAuto")
            s->mutable_infrared()->set_autoenabled(truthy(v));
        else if (k == "infraredLed")
            s->mutable_infrared()->set_ledenabled(truthy(v));
        else if (k == "infraredNight")
            s->mutable_infrared()->set_deadzone_min(std::strtof(v.c_str(), nullptr));
        else if (k == "infraredDay")
            s->mutable_infrared()->set_deadzone_max(std::strtof(v.c_str(), nullptr));
    }
    c.status(200);
}

void unlinkCamera(Call &c)
{
    // The route is open to guests and so to the owner as well, who has no share to give up.
    if (!c.guest)
        return sendError(c.res, 400, "The camera is not shared with you");
    auto &shares = c.cam->shares;
    shares.erase(
        std::remove_if(shares.begin(), shares.end(), [&](const State::Share &s) { return s.email == c.me->email; }),
        shares.end());
    c.status(200);
}

void cameraPassword(Call &c)
{
    if (c.field("password").empty())
        return sendError(c.res, 400, "Password must not be empty");
    // The same code that a camera has to send in reportFirmware().
    c.cam->msg.mutable_settings()->set_bluetoothpassword(c.field("password"));
    c.status(200);
}

void cameraIntervals(Call &c)
{
    sendMessage(c.res, c.cam->intervals);
}

void cameraStatus(Call &c)
{
    sendMessage(c.res, c.cam->status);
}

void cameraP2p(Call &c)
{
    sendMessage(c.res, c.cam->p2p);
}

void cameraRestream(Call &c)
{
    sendMessage(c.res, c.cam->restream);
}

void p2pConnect(Call &c)
{
    unsigned port = 0;
    // The port is parsed only to check that it is a number; the text is stored as it was sent.
    if (c.field("host").empty() || !parseUnsigned(c.field("port"), &port))
        return sendError(c.res, 400, "Invalid host or port");
    c.cam->p2pConnects.push_back(c.field("host") + ":" + c.field("port"));
    c.status(200);
    c.res.set_content("{\"status\":\"connecting\"}", "application/json");
}

void upgradeCamera(Call &c)
{
    unsigned bodyId = 0;
    // The id in the form must repeat the one in the path.
    if (!parseUnsigned(c.field("id"), &bodyId) || bodyId != c.camId)
        return sendError(c.res, 400, "Camera id does not match");
    nimbora::UpgradeResponse up;
    auto *fs = c.cam->msg.mutable_camera_status();
    if (!fs->has_result())
        fs->set_result(nimbora::Camera_CameraFotaStatus::SUCCESS);
    // An upgrade can start from these two states alone. A second request while one is running gets
    // ERROR_INVALID_STATE, still with HTTP status 200, so the client has to read the result in the
    // message.
    if (fs->state() == nimbora::Camera_CameraFotaStatus::UPDATE_AVAILABLE
        || fs->state() == nimbora::Camera_CameraFotaStatus::READY_TO_UPGRADE) {
        fs->set_state(nimbora::Camera_CameraFotaStatus::UPGRADING);
        c.cam->upgradeReadsLeft = State::kUpgradeReads;
        up.set_result(nimbora::UpgradeResponse::SUCCESS);
    } else {
        up.set_result(nimbora::UpgradeResponse::ERROR_INVALID_STATE);
    }
    // mutable_camera_status() creates a status for a camera that had none, so its state is filled
    // in here as completeCamera() would do.
    if (!fs->has_state())
        fs->set_state(nimbora::Camera_CameraFotaStatus::NO_UPDATE);
    sendMessage(c.res, up);
}

std::vector<State::Share>::iterator shareOf(State::Cam &cam, const std::string &email)
{
    // The iterator is valid only until the list of shares changes; end() means that the camera is
    // not shared with this email.
    return std::find_if(cam.shares.begin(), cam.shares.end(), [&](const State::Share &s) { return s.email == email; });
}

void unshareCamera(Call &c)
{
    // get_param_value() also covers the query, whereas c.form is made from the body alone.
    auto share = shareOf(*c.cam, c.req.get_param_value("email"));
    if (share == c.cam->shares.end())
        return sendError(c.res, 404, "Share not found");
    c.cam->shares.erase(share);
    c.status(200);
}

// POST adds a share, PUT changes one: the same form.
void writeShare(Call &c)
{
    const bool add = c.method() == "POST";
    const std::string email = c.field("email");
    auto share = shareOf(*c.cam, email);
    if (email.find('@') == std::string::npos)
        return sendError(c.res, 400, "Invalid email");
    if (add && share != c.cam->shares.end())
        return sendError(c.res, 400, "The camera is already shared with this user");
    if (!add && share == c.cam->shares.end())
        return sendError(c.res, 404, "Share not found");
    if (c.field("name").empty())
        return sendError(c.res, 400, "Invalid name");
    if (add) {
        // Day, month and year, as in "31-12-2030". The date is read only when a share is added; a
        // change ignores it.
        static const std::regex date("^(0[1-9]|[12]\\d|3[01])-(0[1-9]|1[0-2])-\\d{4}$");
        if (!std::regex_match(c.field("expirationDate"), date))
            return sendError(c.res, 400, "Invalid expiration date");
        c.cam->shares.push_back(State::Share{email, c.field("name"), c.field("expirationDate"), {}});
        // push_back() may move the list, so the iterator found above no longer holds and is taken
        // anew.
        share = c.cam->shares.end() - 1;
    }
    share->name = c.field("name");
    // The form states the complete set, one "permission[]" field for each. A form without such a
    // field leaves the guest with none.
    share->permissions.clear();
    for (const auto &kv : c.form) {
        if (kv.first != "permission[]")
            continue;
        bool ok = false;
        const auto perm = permissionOf(qs(kv.second), &ok);
        if (!ok)
            return sendError(c.res, 400, "Unknown permission");
        share->permissions.push_back(perm);
    }
    c.status(add ? 201 : 200);
}

// The firmware list, the update information and the signed packages.
void packageFiles(Call &c)
{
    // serve() also returns false when no packages have been prepared, so these paths are then a
    // 404. A body that it streams is sent after route() has returned and so does not hold the
    // server's lock.
    if (!c.st.packages || !c.st.packages->serve(c.req, c.res, c.st.base))
        sendError(c.res, 404, "Not found");
}

// The first route whose method and path match a request serves it.
const Route kRoutes[] = {
    {"POST", "/oauth/v2/token", Access::Anyone, oauthToken},
    {"*", "/oauth/v2/token", Access::Anyone, oauthTokenWrongMethod},
    {"POST", "/api/users", Access::Anyone, registerAccount},
    {"POST", "/api/users/me/resetting", Access::Anyone, resetPassword},
    {"POST", "/api/cameras/register", Access::Anyone, registerCamera},
    {"POST", "/api/cameras/firmware", Access::Anyone, reportFirmware},
    {"GET", "/api/demos", Access::Anyone, demoCameras},
    {"GET", "/api/system/firmware", Access::Anyone, packageFiles},
    {"GET", "/build-update", Access::Anyone, packageFiles},
    {"GET", "/packages/{}", Access::Anyone, packageFiles},

    {"GET", "/api/plans", Access::Account, plans},
    {"GET", "/api/plans/{}/calculation", Access::Account, planCalculation},
    {"GET", "/api/users/me", Access::Account, user},
    {"PUT", "/api/users/me", Access::Account, changePassword},
    {"GET", "/api/users/me/payment-method", Access::Account, paymentMethod},
    {"DELETE", "/api/users/me/subscribe", Access::Account, unsubscribe},
    {"POST", "/api/users/me/subscribe", Access::Account, subscribe},
    {"POST", "/api/users/me/storage", Access::Account, setStorage},
    {"POST", "/api/users/me/device-info", Access::Account, deviceInfo},
    {"GET", "/api/users/me/cameras", Access::Account, cameraList},

    {"GET", "/api/users/me/cameras/{}", Access::Guest, camera},
    {"DELETE", "/api/users/me/cameras/{}", Access::Owner, deleteCamera},
    {"PUT", "/api/users/me/cameras/{}", Access::Owner, updateCamera},
    {"DELETE", "/api/users/me/cameras/{}/unlink", Access::Guest, unlinkCamera},
    {"PUT", "/api/users/me/cameras/{}/password", Access::Owner, cameraPassword},
    {"GET", "/api/users/me/cameras/{}/interval", Access::Guest, cameraIntervals},
    {"GET", "/api/users/me/cameras/{}/status", Access::Guest, cameraStatus},
    {"GET", "/api/users/me/cameras/{}/p2p", Access::Guest, cameraP2p},
    {"GET", "/api/users/me/cameras/{}/restream", Access::Guest, cameraRestream},
    {"POST", "/api/users/me/cameras/{}/p2p/connect", Access::Owner, p2pConnect},
    {"PUT", "/api/users/me/cameras/{}/upgrade", Access::Owner, upgradeCamera},
    {"DELETE", "/api/users/me/cameras/{}/share", Access::Owner, unshareCamera},
    {"POST", "/api/users/me/cameras/{}/share", Access::Owner, writeShare},
    {"PUT", "/api/users/me/cameras/{}/share", Access::Owner, writeShare},
};

const Route *findRoute(const Call &c, std::vector<std::string> *params)
{
    for (const Route &r : kRoutes) {
        // matchPath() may have collected a segment before it failed: ".../cameras/5/status" tried
        // against ".../cameras/{}" leaves "5" behind.
        params->clear();
        if ((r.method[0] == '*' || c.method() == r.method) && matchPath(r.path, c.req.path, params))
            return &r;
    }
    params->clear();
    return nullptr;
}

// Resolves the camera a camera path names, as the caller may see it; an
// error message when there is none for it.
const char *resolveCamera(Call &c)
{
    // Also fits a path below a camera that no route knows, so that route() can answer according to
    // the caller's right to that camera.
    static const std::regex camPath("^/api/users/me/cameras/([^/]+)(/.*)?$");
    std::smatch match;
    if (!std::regex_match(c.req.path, match, camPath))
        return "Not found";
    // An id that is no number gets the same answer as a number that is not there.
    if (!parseUnsigned(match[1], &c.camId))
        return "Camera not found";
    auto it = c.st.cameras.find(c.camId);
    if (it == c.st.cameras.end())
        return "Camera not found";
    c.cam = &it->second;
    c.guest = shareOf(*c.cam, c.me->email) != c.cam->shares.end();
    // The same text as for an id that does not exist, so a caller cannot find out which cameras
    // other accounts have.
    if (c.cam->owner != c.me->email && !c.guest)
        return "Camera not found";
    // Null means success here, with c.cam, c.camId and c.guest filled in.
    return nullptr;
}

} // namespace

void SimCloud::route(const httplib::Request &req, httplib::Response &res)
{
    // Held until the endpoint has returned, so requests are worked through one after another and
    // an endpoint sees no half-made change.
    std::lock_guard<std::mutex> lock(m_mutex);
    Call c{req, res, *m_state, parseForm(req.body)};
    std::vector<std::string> params;
    const Route *r = findRoute(c, &params);
    c.params = std::move(params);
    if (r && r->access == Access::Anyone)
        return r->handler(c);

    // Everything else needs a valid access token.
    const std::string auth = req.get_header_value("Authorization");
    // 7 is the length of "Bearer ", and the scheme is compared with its letter case. A missing
    // header reads as "" and leaves c.me null.
    c.me = auth.compare(0, 7, "Bearer ") == 0 ? c.st.accountByAccess(auth.substr(7)) : nullptr;
    // Comes before the answer for unknown paths, so a path without a route gives 401 to a caller
    // who is not signed in.
    if (!c.me)
        return sendJson(res, 401,
                        {{"error", "invalid_grant"}, {"error_description", "The access token provided is invalid."}});
    if (r && r->access == Access::Account)
        return r->handler(c);

    // A camera's calls: the camera must be the caller's or shared with it,
    // and a guest may only watch (or drop the share).
    if (const char *error = resolveCamera(c))
        return sendError(res, 404, error);
    // A guest is refused here on the owner's routes and on paths without a route. The owner passes
    // and gets the 404 below for the latter.
    if (c.cam->owner != c.me->email && !(r && r->access == Access::Guest))
        return sendError(res, 403, "Access denied");
    if (!r)
        return sendError(res, 404, "Not found");
    // At this point the route is one for Owner or Guest, and both c.me and c.cam are set, as those
    // endpoints expect.
    r->handler(c);
}

} // namespace zd::simcloud
