#pragma once

// Asks the cloud service for one camera's firmware-update status and asks it
// to start that camera's upgrade. It runs in the firmware-update facade's
// worker thread; every request ends in exactly one report on the signal of
// its kind, with a ZDTypes::FotaRequestResult code.

#include "cloudapi/CloudConfig.h"
#include "core/ZDTypes.h"

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class ZDProfileManager;

class CloudFotaUpdateManager : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kUnknownErrorText = "Unknown Error";

    // The registry gives the access token; the process-wide one when null.
    explicit CloudFotaUpdateManager(const CloudConfig &config, ZDProfileManager *registry = nullptr,
                                    QObject *parent = nullptr);
    explicit CloudFotaUpdateManager(QObject *parent = nullptr);
    ~CloudFotaUpdateManager() override;

signals:
    void onFotaStatusRecieved(ZDTypes::FotaRequestResult result, QVariantMap data);
    void onUpgradeStarted(ZDTypes::FotaRequestResult result, QString message);

public slots:
    void goGetFotaStatus(QString camId);
    void goStartUpgrade(QString camId);

private slots:
    void getReplyFinished();
    void onTimeoutTriggered();

private:
    enum class Pending { None = 0, Status = 1, Upgrade = 2 };

    // False (and one failure report) when a request cannot be sent now.
    bool begin(Pending kind, const QString &camId, quint32 *id);
    void report(Pending kind, ZDTypes::FotaRequestResult result, const QVariantMap &status, const QString &text);
    void dropReply();

    ZDProfileManager *const m_registry; // not owned
    const QUrl m_baseUrl;               // the service's base address + "api/"
    const int m_timeoutMs;

    // ---- the facade's worker thread ----
    std::unique_ptr<QNetworkAccessManager> m_networkManager; // made by the first request
    std::unique_ptr<QTimer> m_timer;
    QPointer<QNetworkReply> m_reply;
    Pending m_pending = Pending::None;
};
