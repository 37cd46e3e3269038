#pragma once

// Downloads one package and its detached signature, checks the signature
// and the manifest and unpacks the package into a fresh folder, without blocking the GUI
// thread: the network part runs on its event loop, the check and the unpack
// on a worker. Every run ends in exactly one succeeded or failed, and a
// failed run leaves neither the download nor a partly unpacked folder.

#include "devices/PackageUnpack.h"

#include <QByteArray>
#include <QFile>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace zd::devices {

struct PackageJob {
    QUrl url;             // the package; its signature is url + ".sig"
    QString file;         // where the download goes (replaced)
    QString unpackParent; // the fresh folder is made under it
    QByteArray publicKey; // PEM
    // What the package's manifest must say to be used.
    PackageRequirement requirement;
    int idleTimeoutMs = 30000;
    qint64 maxBytes = qint64(4) << 30;
};

// The signature check, the manifest check and the unpack of a package
// already on disk (blocking; any thread). `signature` is the detached
// signature's bytes.
UnpackResult verifyAndUnpack(const QString &file, const QByteArray &signature, const QByteArray &publicKey,
                             const QString &unpackParent, const PackageRequirement &requirement);

class PackageFetch : public QObject {
    Q_OBJECT
public:
    // The most a reply holds unread: the network layer stops reading the
    // socket until the file has taken it, however fast the peer sends.
    static constexpr qint64 kReadBufferBytes = qint64(1) << 20;

    explicit PackageFetch(QObject *parent = nullptr);
    ~PackageFetch() override;

    // Starts a run; a run in progress is cancelled first (without a signal).
    void start(const PackageJob &job);
    // Ends a run in progress with failed(`message`); false when none runs.
    bool cancel(const QString &message);
    bool isRunning() const { return m_stage != Stage::Idle; }

signals:
    void progress(qint64 received, qint64 total);
    // `version` is the one the package's signed manifest names.
    void succeeded(QString folder, QString version);
    void failed(QString message);

private:
    enum class Stage { Idle, Package, Signature, Unpacking };

    void get(const QUrl &url);
    void onReadyRead();
    void onFinished();
    void onIdle();
    void onUnpacked();
    void fail(const QString &message);
    void dropReply();

    // ---- GUI thread ----
    std::unique_ptr<QNetworkAccessManager> m_network;
    QPointer<QNetworkReply> m_reply;
    QTimer m_idle;
    QFile m_file;
    QByteArray m_signature;
    PackageJob m_job;
    Stage m_stage = Stage::Idle;
    qint64 m_received = 0;
    // Taken from the reply a piece at a time, never as a whole.
    QByteArray m_chunk;
    // Each run's worker result is only taken by that run.
    quint64 m_run = 0;
    std::unique_ptr<QFutureWatcher<UnpackResult>> m_watcher;
};

} // namespace zd::devices
