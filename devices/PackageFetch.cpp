/*
 * Runs a package download as a chain of stages driven by network signals: the package goes to
 * disk, its signature to memory, then a worker verifies and unpacks. One reply is active at a
 * time, and the same read and finish handlers serve both downloads, branching on the stage.
 * Failures and cancellation meet in one function that resets the state before signalling. A run
 * counter, raised whenever a run is dropped, lets a late worker result be told from a current one.
 */
#include "devices/PackageFetch.h"

#include "devices/PackageCheck.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtConcurrent>

namespace zd::devices {

// The signature comes first, so unpacking code does not touch a file whose signature failed. The
// requirement is passed by pointer and must outlive the call.
UnpackResult verifyAndUnpack(const QString &file, const QByteArray &signature, const QByteArray &publicKey,
                             const QString &unpackParent, const PackageRequirement &requirement)
{
    const SignatureCheck check = verifyPackageSignature(file, signature, publicKey);
    if (check != SignatureCheck::Valid) {
        UnpackResult refused;
        refused.error = signatureCheckText(check);
        return refused;
    }
    return unpackPackage(file, unpackParent, UnpackLimits(), &requirement);
}

PackageFetch::PackageFetch(QObject *parent)
    : QObject(parent)
    , m_chunk(256 * 1024, Qt::Uninitialized)
{
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this, &PackageFetch::onIdle);
}

// Waits for a running worker, so destruction can block until its check and unpack end.
PackageFetch::~PackageFetch()
{
    ++m_run;
    dropReply();
    if (m_watcher)
        m_watcher->waitForFinished();
}

// Replaces the old run's state before taking the new job. If the file cannot be opened, failed is
// emitted before start returns, so connect to the signals first.
void PackageFetch::start(const PackageJob &job)
{
    if (isRunning()) {
        ++m_run;
        dropReply();
        m_file.close();
        m_file.remove();
    }
    m_job = job;
    m_received = 0;
    m_signature.clear();
    if (!m_network)
        m_network = std::make_unique<QNetworkAccessManager>();
    m_file.setFileName(job.file);
    QDir().mkpath(QFileInfo(job.file).path());
    QFile::remove(job.file);
    // NewOnly refuses to open a file that still exists, so a leftover that could not be removed
    // ends the run and is not written over.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        m_stage = Stage::Package;
        fail(tr("The download cannot be saved."));
        return;
    }
    m_stage = Stage::Package;
    get(job.url);
}

void PackageFetch::get(const QUrl &url)
{
    QNetworkRequest request(url);
    // Redirects could leave the host that was checked.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_reply = m_network->get(request);
    // Without a bound the network layer reads as fast as the peer sends and
    // keeps what the file has not yet taken in memory: a whole package.
    m_reply->setReadBufferSize(kReadBufferBytes);
    connect(m_reply.data(), &QNetworkReply::readyRead, this, &PackageFetch::onReadyRead);
    connect(m_reply.data(), &QNetworkReply::finished, this, &PackageFetch::onFinished);
    // The signature's few bytes are not reported, or progress would jump back after the package is
    // complete.
    connect(m_reply.data(), &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        if (m_stage == Stage::Package)
            emit progress(received, total);
    });
    // This limits silence, not total time: each arrival of data restarts the timer, so a slow but
    // steady download may run on.
    m_idle.start(m_job.idleTimeoutMs);
}

void PackageFetch::onReadyRead()
{
    if (!m_reply)
        return;
    m_idle.start(m_job.idleTimeoutMs);
    if (m_stage == Stage::Signature) {
        // One byte past the bound is enough to refuse it.
        m_signature += m_reply->read(kMaxSignatureBytes + 1 - m_signature.size());
        if (m_signature.size() > kMaxSignatureBytes)
            fail(signatureCheckText(SignatureCheck::BadSignature));
        return;
    }
    // A reply without a Content-Length gives 0 here and passes; the running count below then
    // enforces the limit.
    if (m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > m_job.maxBytes) {
        fail(tr("The package is too large."));
        return;
    }
    // The write blocks while the disk falls behind, and meanwhile the full
    // read buffer holds the network layer back.
    while (m_reply->bytesAvailable() > 0) {
        const qint64 n = m_reply->read(m_chunk.data(), m_chunk.size());
        if (n <= 0)
            break;
        m_received += n;
        if (m_received > m_job.maxBytes) {
            fail(tr("The package is too large."));
            return;
        }
        if (m_file.write(m_chunk.constData(), n) != n) {
            fail(tr("There is not enough free space for the download."));
            return;
        }
    }
    // Written bytes may still sit in QFile's buffer, so a full disk can show up only at the flush.
    if (!m_file.flush())
        fail(tr("There is not enough free space for the download."));
}

// Ends the current stage, and starts the next one if the reply was good.
void PackageFetch::onFinished()
{
    if (!m_reply || m_stage == Stage::Idle)
        return;
    // Bytes can remain unread when the reply finishes, so they are taken before it is dropped.
    onReadyRead();
    if (!m_reply)
        return; // failed while taking the last bytes
    m_idle.stop();
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // With manual redirects a 302 arrives without a network error, so the status must be tested as
    // well.
    const bool ok = m_reply->error() == QNetworkReply::NoError && status == 200;
    const QString networkError = m_reply->errorString();
    // Status and error text are copied above because this clears m_reply. It also has to come
    // before the signature request, which sets m_reply anew.
    dropReply();
    if (!ok) {
        qWarning().noquote() << "[PackageFetch]: download failed:" << status << loggable(networkError);
        // A signature that cannot be fetched is treated like one that does not match.
        fail(m_stage == Stage::Signature ? signatureCheckText(SignatureCheck::BadSignature)
                                         : tr("The download failed. Please check the internet connection."));
        return;
    }
    if (m_stage == Stage::Package) {
        // Closing writes out what is buffered; the worker opens the file again by its path.
        m_file.close();
        m_stage = Stage::Signature;
        QUrl signature = m_job.url;
        // Only the path gets the suffix, so "a.zip?x=1" becomes "a.zip.sig?x=1".
        signature.setPath(m_job.url.path() + QLatin1String(kSignatureSuffix));
        get(signature);
        return;
    }
    m_stage = Stage::Unpacking;
    const quint64 run = m_run;
    m_watcher = std::make_unique<QFutureWatcher<UnpackResult>>();
    QFutureWatcher<UnpackResult> *watcher = m_watcher.get();
    // Connected before the future is set, so even a worker that finishes at once is noticed. The
    // captured run number is compared on the GUI thread, where m_run is changed.
    connect(watcher, &QFutureWatcher<UnpackResult>::finished, this, [this, run, watcher] {
        if (run == m_run) {
            onUnpacked();
            return;
        }
        // Cancelled while unpacking: what was unpacked goes again.
        const UnpackResult late = watcher->result();
        if (late.ok)
            QDir(late.folder).removeRecursively();
    });
    // QtConcurrent::run copies its arguments, so the worker does not depend on m_job or
    // m_signature staying unchanged.
    m_watcher->setFuture(QtConcurrent::run(verifyAndUnpack, m_job.file, m_signature, m_job.publicKey,
                                           m_job.unpackParent, m_job.requirement));
}

void PackageFetch::onUnpacked()
{
    const UnpackResult result = m_watcher->result();
    // The package is no longer needed once unpacked, nor kept when refused.
    QFile::remove(m_job.file);
    // Set before the signal, so a connected slot already sees isRunning() as false.
    m_stage = Stage::Idle;
    if (result.ok)
        emit succeeded(result.folder, result.version);
    else
        emit failed(result.error);
}

void PackageFetch::onIdle()
{
    fail(tr("The download stopped. Please check the internet connection."));
}

// While unpacking, the worker is not interrupted: failed is emitted at once and the late result is
// discarded.
bool PackageFetch::cancel(const QString &message)
{
    if (!isRunning())
        return false;
    fail(message);
    return true;
}

// The counter goes up first, making a pending worker result stale. The download is closed before
// it is removed, and the signal comes last.
void PackageFetch::fail(const QString &message)
{
    ++m_run;
    m_idle.stop();
    dropReply();
    m_file.close();
    QFile::remove(m_job.file);
    m_stage = Stage::Idle;
    emit failed(message);
}

void PackageFetch::dropReply()
{
    if (!m_reply)
        return;
    QNetworkReply *reply = m_reply.data();
    m_reply.clear();
    // abort() emits finished synchronously on a running reply, which would re-enter onFinished, so
    // the signals are cut first. Deletion is deferred because this can run inside one of the
    // reply's own signals.
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
}

} // namespace zd::devices
