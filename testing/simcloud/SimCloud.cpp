#include "SimCloud.h"

#include "zelvo.pb.h"

#include <httplib.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sys/stat.h>

namespace zd::simcloud {

const char *const SimCloud::kDefaultClientId = "7_m3vq9tpz2hx6jr8dbn4wk1yfe5cgs0lu7ma2xq6tzp9dhr3nkv";
const char *const SimCloud::kDefaultClientSecret = "2k8w6dhr1ma9zt3vqb5nx7lpe0jfu4ygs6crq2hw8tbm1kdz3v";

namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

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
            out += char(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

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

const std::string *formValue(const Form &form, const std::string &key)
{
    for (const auto &kv : form)
        if (kv.first == key)
            return &kv.second;
    return nullptr;
}

std::string randomToken()
{
    QByteArray bytes(30, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(QRandomGenerator::global()->bounded(256));
    return bytes.toBase64().toStdString();
}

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
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos
        && name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

std::string mediaType(const std::string &name)
{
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

struct SimCloud::State {
    struct Share {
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
        std::vector<std::string> p2pConnects;
    };
    struct Account {
        std::string email;
        std::string password;
        unsigned userId = 0;
        unsigned bonusHours = 0;
        int trial = 0;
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
    std::vector<std::string> accountOrder;
    std::map<unsigned, Cam> cameras;
    std::vector<nimbora::PublicCamera> publicCameras;
    std::vector<nimbora::Plan> plans;
    std::map<std::string, std::string> accessTokens;  // token -> email
    std::map<std::string, std::string> refreshTokens; // token -> email
    unsigned nextUserId = 1;
    unsigned nextCameraId = 5000;

    Account *accountByAccess(const std::string &token)
    {
        auto it = accessTokens.find(token);
        if (it == accessTokens.end())
            return nullptr;
        auto a = accounts.find(it->second);
        return a == accounts.end() ? nullptr : &a->second;
    }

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

    static void completeCamera(nimbora::Camera &c)
    {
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
        auto acc = accounts.find(email);
        if (acc == accounts.end() || acc->second.password != password) {
            *status = 401;
            return 0;
        }
        if (serial.empty()) {
            *status = 400;
            return 0;
        }
        for (auto &kv : cameras) {
            if (kv.second.msg.settings().about().serialnumber() != serial)
                continue;
            if (kv.second.owner != email) {
                *status = 409;
                return 0;
            }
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
    if (retryAfter >= 0)
        f.headers.emplace_back("Retry-After", std::to_string(retryAfter));
    return f;
}

Fault Fault::notFound(const std::string &path, const std::string &message)
{
    Fault f;
    f.path = path;
    f.status = 404;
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
    Fault f;
    f.path = path;
    f.delayMs = ms;
    return f;
}

std::string RecordedRequest::header(const std::string &name) const
{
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

// --- set-up ----------------------------------------------------------------

SimCloud::SimCloud()
    : m_state(std::make_unique<State>())
{}

SimCloud::~SimCloud()
{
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
    if (!doc.isObject()) {
        if (error)
            *error = path + ": " + pe.errorString();
        return false;
    }
    return loadSeed(doc.object(), error);
}

bool SimCloud::loadSeed(const QJsonObject &given, QString *error)
{
    const QJsonObject seed = m_port > 0 ? withBase(given, baseUrlQ()).toObject() : given;
    std::lock_guard<std::mutex> lock(m_mutex);
    State &st = *m_state;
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
        if (a.contains("plan_hours")) {
            acc.subscribed = true;
            acc.plan.set_hours(unsigned(a.value("plan_hours").toInt()));
            acc.plan.set_cost(ss(a.value("plan_cost").toString("$0.00")));
            acc.plan.set_id(unsigned(a.value("plan_id").toInt()));
        }
        if (!st.accounts.count(acc.email))
            st.accountOrder.push_back(acc.email);
        st.accounts[acc.email] = acc;
    }

    for (const QJsonValue &v : seed.value("cameras").toArray()) {
        const QJsonObject o = v.toObject();
        State::Cam cam;
        cam.owner = ss(o.value("owner").toString());
        if (!st.accounts.count(cam.owner))
            return fail("camera owner " + o.value("owner").toString() + " is not an account");
        nimbora::Camera &c = cam.msg;
        c.set_id(unsigned(o.value("id").toVariant().toULongLong()));
        if (c.id() == 0)
            c.set_id(st.nextCameraId++);
        c.set_title(ss(o.value("title").toString("Zelvo")));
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
        if (o.contains("firmware")) {
            auto *fs = c.mutable_camera_status();
            fs->set_result(nimbora::Camera_CameraFotaStatus::SUCCESS);
            fs->set_currentversion(ss(o.value("firmware").toString()));
            if (o.contains("new_firmware"))
                fs->set_newversion(ss(o.value("new_firmware").toString()));
            const int state = o.value("fota_state").toInt(0);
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
            in->set_start(pair.at(0).toVariant().toULongLong());
            in->set_end(pair.at(1).toVariant().toULongLong());
            in->set_start_utc(in->start());
            in->set_end_utc(in->end());
        }
        State::completeCamera(c);
        st.cameras[c.id()] = cam;
    }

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
    std::lock_guard<std::mutex> lock(m_mutex);
    State &st = *m_state;
    for (int i = 0; i < n; ++i) {
        State::Cam cam;
        cam.owner = owner;
        nimbora::Camera &c = cam.msg;
        c.set_id(st.nextCameraId++);
        c.set_title("Camera " + std::to_string(c.id()));
        c.set_mode(i % 2 ? nimbora::Camera::SECURITY : nimbora::Camera::EVENT);
        c.set_available(true);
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
    stop();
    m_options = options;
    if (options.tls)
        m_server = std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
    else
        m_server = std::make_unique<httplib::Server>();
    if (!m_server->is_valid())
        return false;
    auto handler = [this](const httplib::Request &req, httplib::Response &res) { handle(req, res); };
    const std::string any = "/(.*)";
    m_server->Get(any, handler);
    m_server->Post(any, handler);
    m_server->Put(any, handler);
    m_server->Delete(any, handler);
    m_server->Patch(any, handler);
    m_server->set_keep_alive_max_count(100);
    m_server->set_tcp_nodelay(true);
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        return false;
    m_stopping = false;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // listen_after_bind marks the server running only once its loop starts.
    for (int i = 0; i < 500 && !m_server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
}

void SimCloud::stop()
{
    m_stopping = true;
    if (m_server)
        m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
    m_server.reset();
}

std::string SimCloud::baseUrl() const
{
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
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<RecordedRequest> SimCloud::requestsTo(const std::string &pathPrefix) const
{
    std::vector<RecordedRequest> out;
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
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state->accessTokens.clear();
}

std::string SimCloud::accessTokenOf(const std::string &email) const
{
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
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->list(email).SerializeAsString();
}

SimCloud::CameraView SimCloud::camera(unsigned id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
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
    const size_t q = req.target.find('?');
    if (q != std::string::npos)
        r.query = req.target.substr(q + 1);
    for (const auto &h : req.headers)
        r.headers.emplace_back(h.first, h.second);
    r.body = req.body;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(r);
    if (!m_options.logFile.empty()) {
        QJsonObject o;
        o["method"] = qs(r.method);
        o["path"] = qs(r.path);
        o["query"] = qs(r.query);
        QJsonObject hs;
        for (const auto &h : r.headers)
            hs[qs(h.first)] = qs(h.second);
        o["headers"] = hs;
        o["body"] = QString::fromLatin1(QByteArray::fromStdString(r.body).toPercentEncoding("=&[]"));
        std::ofstream out(m_options.logFile, std::ios::app);
        out << QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() << "\n";
    }
}

bool SimCloud::applyFault(const httplib::Request &req, httplib::Response &res)
{
    Fault fault;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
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
        if (it->times > 0 && --it->times == 0)
            m_faults.erase(it);
    }
    // Wait in short steps so that stopping the server never waits for a delay.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault.delayMs);
    while (!m_stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    if (req.path.compare(0, 6, "/_sim/") == 0) {
        handleAdmin(req, res);
        return;
    }
    if (req.path.compare(0, 7, "/media/") == 0 && req.method == "GET") {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool served = !m_mediaDir.empty();
        lock.unlock();
        if (served) {
            serveMedia(req, res);
            return;
        }
    }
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
    const std::string name = req.path.substr(7);
    struct stat info {};
    const std::string path = dir + "/" + name;
    auto in = std::make_shared<std::ifstream>();
    if (plainFileName(name) && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        in->open(path, std::ios::binary);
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
                                 in->clear();
                                 in->seekg(std::streamoff(offset));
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
    return v == "1" || v == "true";
}

} // namespace

void SimCloud::route(const httplib::Request &req, httplib::Response &res)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    State &st = *m_state;
    const std::string &m = req.method;
    const std::string &p = req.path;
    const Form form = parseForm(req.body);
    auto field = [&](const std::string &key) {
        const std::string *v = formValue(form, key);
        return v ? *v : std::string();
    };
    std::smatch match;

    // OAuth 2.0 token endpoint: password and refresh-token grants.
    if (p == "/oauth/v2/token") {
        if (m != "POST")
            return sendError(res, 405, "Method not allowed");
        if (field("client_id") != st.clientId || field("client_secret") != st.clientSecret)
            return sendJson(res, 400,
                            {{"error", "invalid_client"}, {"error_description", "The client credentials are invalid"}});
        std::string email;
        const std::string grant = field("grant_type");
        if (grant == "password") {
            auto it = st.accounts.find(field("username"));
            if (it == st.accounts.end() || it->second.password != field("password"))
                return sendJson(res, 401, {{"error", "invalid_grant"}});
            email = it->first;
        } else if (grant == "refresh_token") {
            auto it = st.refreshTokens.find(field("refresh_token"));
            if (it == st.refreshTokens.end())
                return sendJson(res, 400, {{"error", "invalid_grant"}, {"error_description", "Invalid refresh token"}});
            email = it->second;
        } else {
            return sendJson(res, 400, {{"error", "unsupported_grant_type"}});
        }
        const auto tokens = st.grantTokens(email);
        return sendJson(res, 200,
                        {{"access_token", qs(tokens.first)},
                         {"expires_in", 3600},
                         {"token_type", "bearer"},
                         {"scope", QJsonValue::Null},
                         {"refresh_token", qs(tokens.second)}});
    }

    if (p == "/api/users" && m == "POST") {
        const std::string email = field("email");
        if (email.find('@') == std::string::npos || field("password").empty())
            return sendError(res, 400, "Invalid email or password");
        if (st.accounts.count(email))
            return sendError(res, 400, "This email is already used");
        State::Account acc;
        acc.email = email;
        acc.password = field("password");
        acc.userId = st.nextUserId++;
        st.accounts[email] = acc;
        res.status = 201;
        return;
    }
    // The camera's side of the service: a camera joins an account.
    if (p == "/api/cameras/register" && m == "POST") {
        int status = 0;
        const unsigned id = st.registerCamera(field("username"), field("password"), field("serial"), field("title"),
                                              field("ip"), &status);
        if (id == 0)
            return sendError(res, status,
                             status == 409       ? "The camera belongs to another account"
                                 : status == 401 ? "Invalid credentials"
                                                 : "Invalid camera");
        return sendJson(res, status, {{"id", int(id)}});
    }
    if (p == "/api/users/me/resetting" && m == "POST") {
        res.status = 200;
        return;
    }
    if (p == "/api/demos" && m == "GET") {
        nimbora::CameraList list;
        for (const auto &pc : st.publicCameras)
            *list.add_publiccameras() = pc;
        return sendMessage(res, list);
    }

    // Everything below needs a valid access token.
    std::string auth = req.get_header_value("Authorization");
    State::Account *me = auth.compare(0, 7, "Bearer ") == 0 ? st.accountByAccess(auth.substr(7)) : nullptr;
    if (!me)
        return sendJson(res, 401,
                        {{"error", "invalid_grant"}, {"error_description", "The access token provided is invalid."}});

    if (p == "/api/plans" && m == "GET") {
        nimbora::PlanList list;
        for (const auto &plan : st.plans)
            *list.add_planes() = plan;
        return sendMessage(res, list);
    }
    static const std::regex calc("^/api/plans/([^/]+)/calculation$");
    if (std::regex_match(p, match, calc) && m == "GET") {
        unsigned hours = 0;
        if (!parseUnsigned(match[1], &hours) || hours == 0)
            return sendError(res, 400, "Invalid number of hours");
        nimbora::Plan plan;
        plan.set_hours(hours);
        plan.set_is_custom(true);
        char cost[32];
        std::snprintf(cost, sizeof cost, "$%u.%02u", hours * 12 / 100, hours * 12 % 100);
        plan.set_cost(cost);
        return sendMessage(res, plan);
    }
    if (p == "/api/users/me") {
        if (m == "GET") {
            nimbora::User u;
            u.set_user_id(me->userId);
            u.set_user_name(me->email);
            u.set_has_password(true);
            u.set_trial(nimbora::User_Trial(me->trial));
            u.set_bonus_hours(me->bonusHours);
            if (!me->cardMask.empty()) {
                auto *pm = u.mutable_payment_method();
                pm->set_system(nimbora::User_PaymentMethod_System(me->paymentSystem));
                pm->set_mask(me->cardMask);
                pm->set_next_payment_date(1700600000);
                pm->set_suspended(me->suspended);
            }
            if (me->subscribed) {
                auto *sub = u.mutable_subscription();
                *sub->mutable_plan() = me->plan;
                sub->set_next_payment_date(1700600000);
                sub->set_suspended(me->suspended);
            }
            for (const auto &kv : st.cameras) {
                if (kv.second.owner != me->email)
                    continue;
                auto *c = u.add_cameras();
                c->set_id(kv.first);
                c->set_mode(nimbora::User_Cameras_Mode(kv.second.msg.mode()));
                c->set_title(kv.second.msg.title());
                c->set_camera_storage(kv.second.msg.camera_storage());
            }
            return sendMessage(res, u);
        }
        if (m == "PUT") {
            if (field("password").empty())
                return sendError(res, 400, "Password must not be empty");
            me->password = field("password");
            res.status = 200;
            return;
        }
    }
    if (p == "/api/users/me/payment-method" && m == "GET") {
        if (me->cardMask.empty())
            return sendError(res, 404, "No payment method");
        nimbora::User_PaymentMethod pm;
        pm.set_system(nimbora::User_PaymentMethod_System(me->paymentSystem));
        pm.set_mask(me->cardMask);
        pm.set_next_payment_date(1700600000);
        pm.set_suspended(me->suspended);
        return sendMessage(res, pm);
    }
    if (p == "/api/users/me/subscribe") {
        if (m == "DELETE") {
            if (!me->subscribed)
                return sendError(res, 404, "No subscription");
            me->subscribed = false;
            res.status = 200;
            return;
        }
        if (m == "POST") {
            unsigned hours = 0;
            unsigned planId = 0;
            if (!parseUnsigned(field("hours"), &hours) || !parseUnsigned(field("plan"), &planId))
                return sendError(res, 400, "Invalid plan or number of hours");
            const auto plan = std::find_if(st.plans.begin(), st.plans.end(),
                                           [&](const nimbora::Plan &p) { return p.id() == planId; });
            if (plan == st.plans.end())
                return sendError(res, 404, "Plan not found");
            if (plan->is_custom() ? (hours < 12 || hours > 720) : hours != plan->hours())
                return sendError(res, 400, "Invalid number of hours");
            if (field("card_code").size() != 3 || !allDigits(field("card_code")))
                return sendError(res, 400, "Invalid card code");
            if (formValue(form, "card_number")) {
                const std::string card = field("card_number");
                static const std::regex date("^(\\d{4})-(0[1-9]|1[0-2])-01$");
                if (card.size() != 16 || !allDigits(card))
                    return sendError(res, 400, "Invalid card number");
                if (!std::regex_match(field("expiration_date"), date))
                    return sendError(res, 400, "Invalid expiration date");
                if (field("first_name").empty() || field("last_name").empty() || field("zip").size() != 5)
                    return sendError(res, 400, "Invalid billing data");
                me->cardMask = "**** **** **** " + card.substr(12);
            } else if (me->cardMask.empty()) {
                return sendError(res, 400, "No saved payment method");
            }
            me->subscribed = true;
            me->suspended = false;
            me->plan = *plan;
            me->plan.set_hours(hours);
            if (plan->is_custom()) {
                char cost[32];
                std::snprintf(cost, sizeof cost, "$%u.%02u", hours * 12 / 100, hours * 12 % 100);
                me->plan.set_cost(cost);
            }
            res.status = 201;
            return;
        }
    }
    if (p == "/api/users/me/storage" && m == "POST") {
        static const std::regex key("^cameras\\[(\\d+)\\]\\[(id|storage_ratio)\\]$");
        std::map<unsigned, std::pair<unsigned, unsigned>> rows;
        for (const auto &kv : form) {
            std::smatch km;
            unsigned index = 0, value = 0;
            if (!std::regex_match(kv.first, km, key) || !parseUnsigned(km[1], &index)
                || !parseUnsigned(kv.second, &value))
                return sendError(res, 400, "Invalid storage form");
            (km[2] == "id" ? rows[index].first : rows[index].second) = value;
        }
        unsigned sum = 0;
        for (const auto &row : rows) {
            auto it = st.cameras.find(row.second.first);
            if (it == st.cameras.end() || it->second.owner != me->email)
                return sendError(res, 404, "Camera not found");
            sum += row.second.second;
        }
        // The split never exceeds the plan's hours and the bonus.
        const unsigned total = (me->subscribed ? me->plan.hours() : 0) + me->bonusHours;
        if (sum > total)
            return sendError(res, 400, "The storage exceeds the plan");
        for (const auto &row : rows)
            st.cameras[row.second.first].msg.set_camera_storage(row.second.second);
        res.status = 200;
        return;
    }
    if (p == "/api/users/me/device-info" && m == "POST") {
        for (const auto &kv : form)
            me->deviceInfo[kv.first] = kv.second;
        res.status = 201;
        return;
    }
    if (p == "/api/users/me/cameras" && m == "GET")
        return sendMessage(res, st.list(me->email));

    static const std::regex camPath("^/api/users/me/cameras/([^/]+)(/.*)?$");
    if (!std::regex_match(p, match, camPath))
        return sendError(res, 404, "Not found");
    unsigned id = 0;
    const std::string rest = match[2];
    if (!parseUnsigned(match[1], &id))
        return sendError(res, 404, "Camera not found");
    auto camIt = st.cameras.find(id);
    if (camIt == st.cameras.end())
        return sendError(res, 404, "Camera not found");
    State::Cam &cam = camIt->second;
    const bool own = cam.owner == me->email;
    const bool guest =
        std::any_of(cam.shares.begin(), cam.shares.end(), [&](const State::Share &s) { return s.email == me->email; });
    if (!own && !guest)
        return sendError(res, 404, "Camera not found");
    if (rest == "/unlink" && m == "DELETE") {
        if (!guest)
            return sendError(res, 400, "The camera is not shared with you");
        cam.shares.erase(std::remove_if(cam.shares.begin(), cam.shares.end(),
                                        [&](const State::Share &s) { return s.email == me->email; }),
                         cam.shares.end());
        res.status = 200;
        return;
    }
    // The remaining calls are the owner's (a guest may only watch).
    if (!own
        && !(m == "GET"
             && (rest.empty() || rest == "/p2p" || rest == "/restream" || rest == "/interval" || rest == "/status")))
        return sendError(res, 403, "Access denied");

    nimbora::Camera &c = cam.msg;
    if (rest.empty()) {
        if (m == "GET")
            return sendMessage(res, st.view(cam, me->email));
        if (m == "DELETE") {
            st.cameras.erase(camIt);
            res.status = 200;
            return;
        }
        if (m == "PUT") {
            auto *s = c.mutable_settings();
            for (const auto &kv : form) {
                const std::string &k = kv.first, &v = kv.second;
                if (k == "title")
                    c.set_title(v);
                else if (k == "microphone")
                    s->set_microphone(truthy(v));
                else if (k == "sleep")
                    s->set_sleep(truthy(v));
                else if (k == "speaker")
                    s->set_speaker(std::strtof(v.c_str(), nullptr));
                else if (k == "mode") {
                    if (v != "1" && v != "2")
                        return sendError(res, 400, "Invalid mode");
                    c.set_mode(nimbora::Camera_Mode(std::stoi(v)));
                } else if (k == "infraredAuto")
                    s->mutable_infrared()->set_autoenabled(truthy(v));
                else if (k == "infraredLed")
                    s->mutable_infrared()->set_ledenabled(truthy(v));
                else if (k == "infraredNight")
                    s->mutable_infrared()->set_deadzone_min(std::strtof(v.c_str(), nullptr));
                else if (k == "infraredDay")
                    s->mutable_infrared()->set_deadzone_max(std::strtof(v.c_str(), nullptr));
            }
            res.status = 200;
            return;
        }
    }
    if (rest == "/password" && m == "PUT") {
        if (field("password").empty())
            return sendError(res, 400, "Password must not be empty");
        c.mutable_settings()->set_bluetoothpassword(field("password"));
        res.status = 200;
        return;
    }
    if (rest == "/interval" && m == "GET")
        return sendMessage(res, cam.intervals);
    if (rest == "/status" && m == "GET")
        return sendMessage(res, cam.status);
    if (rest == "/p2p" && m == "GET")
        return sendMessage(res, cam.p2p);
    if (rest == "/restream" && m == "GET")
        return sendMessage(res, cam.restream);
    if (rest == "/p2p/connect" && m == "POST") {
        unsigned port = 0;
        if (field("host").empty() || !parseUnsigned(field("port"), &port))
            return sendError(res, 400, "Invalid host or port");
        cam.p2pConnects.push_back(field("host") + ":" + field("port"));
        res.status = 200;
        res.set_content("{\"status\":\"connecting\"}", "application/json");
        return;
    }
    if (rest == "/upgrade" && m == "PUT") {
        unsigned bodyId = 0;
        if (!parseUnsigned(field("id"), &bodyId) || bodyId != id)
            return sendError(res, 400, "Camera id does not match");
        nimbora::UpgradeResponse up;
        auto *fs = c.mutable_camera_status();
        if (!fs->has_result())
            fs->set_result(nimbora::Camera_CameraFotaStatus::SUCCESS);
        if (fs->state() == nimbora::Camera_CameraFotaStatus::UPDATE_AVAILABLE
            || fs->state() == nimbora::Camera_CameraFotaStatus::READY_TO_UPGRADE) {
            fs->set_state(nimbora::Camera_CameraFotaStatus::UPGRADING);
            up.set_result(nimbora::UpgradeResponse::SUCCESS);
        } else {
            up.set_result(nimbora::UpgradeResponse::ERROR_INVALID_STATE);
        }
        if (!fs->has_state())
            fs->set_state(nimbora::Camera_CameraFotaStatus::NO_UPDATE);
        return sendMessage(res, up);
    }
    if (rest == "/share") {
        const std::string email = m == "DELETE" ? req.get_param_value("email") : field("email");
        auto share =
            std::find_if(cam.shares.begin(), cam.shares.end(), [&](const State::Share &s) { return s.email == email; });
        if (m == "DELETE") {
            if (share == cam.shares.end())
                return sendError(res, 404, "Share not found");
            cam.shares.erase(share);
            res.status = 200;
            return;
        }
        if (m == "POST" || m == "PUT") {
            if (email.find('@') == std::string::npos)
                return sendError(res, 400, "Invalid email");
            if (m == "POST" && share != cam.shares.end())
                return sendError(res, 400, "The camera is already shared with this user");
            if (m == "PUT" && share == cam.shares.end())
                return sendError(res, 404, "Share not found");
            if (field("name").empty())
                return sendError(res, 400, "Invalid name");
            if (m == "POST") {
                static const std::regex date("^(0[1-9]|[12]\\d|3[01])-(0[1-9]|1[0-2])-\\d{4}$");
                if (!std::regex_match(field("expirationDate"), date))
                    return sendError(res, 400, "Invalid expiration date");
                cam.shares.push_back(State::Share{email, field("name"), field("expirationDate"), {}});
                share = cam.shares.end() - 1;
            }
            share->name = field("name");
            share->permissions.clear();
            for (const auto &kv : form) {
                if (kv.first != "permission[]")
                    continue;
                bool ok = false;
                const auto perm = permissionOf(qs(kv.second), &ok);
                if (!ok)
                    return sendError(res, 400, "Unknown permission");
                share->permissions.push_back(perm);
            }
            res.status = m == "POST" ? 201 : 200;
            return;
        }
    }
    sendError(res, 404, "Not found");
}

} // namespace zd::simcloud
