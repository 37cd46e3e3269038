#pragma once

// The QML-facing front of the cloud REST client ("cloud_api_manager"). It
// lives on the GUI thread, owns the worker thread and the CloudApiManager in
// it, forwards calls to the worker and re-emits the worker's answers.

#include "cloudapi/CloudApiManager.h"

#include <QObject>
#include <QVariantMap>
#include <memory>

class QThread;

class CloudApiThread : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool eventAccepted READ eventAccepted WRITE setEventAccepted NOTIFY eventAcceptedChanged)
public:
    // How long the destructor waits for the worker thread to end.
    static constexpr int kShutdownWaitMs = 5000;

    // The process-wide front on the settings store's configuration and the
    // process-wide registry; made on first use, on the GUI thread.
    static CloudApiThread *instance();

    explicit CloudApiThread(const CloudConfig &config, ZDProfileManager *registry = nullptr, QObject *parent = nullptr);
    ~CloudApiThread() override;

    bool eventAccepted() const { return m_eventAccepted; }

    // Ends the worker and its thread (quit and a bounded wait, never a forced
    // end); later calls are dropped. The destructor does it too; the
    // process-wide front does it when the application quits.
    void shutdown();

    Q_INVOKABLE void callMethod(CloudApiManager::METHOD_NAME name, QVariantMap data = QVariantMap());
    Q_INVOKABLE void cancelMethod();

signals:
    void methodAnswered(CloudApiManager::METHOD_NAME name, QVariantMap data);
    void needCallMethod(CloudApiManager::METHOD_NAME name, QVariantMap data = QVariantMap());
    void needCancelMethod();
    void eventAcceptedChanged(bool eventAccepted);

public slots:
    void onMethodAnswered(CloudApiManager::METHOD_NAME name, QVariantMap data);
    void setEventAccepted(bool eventAccepted);

private:
    // ---- GUI thread ----
    std::unique_ptr<QThread> m_workerThread;
    // Lives on m_workerThread and is deleted there when the thread finishes.
    QPointer<CloudApiManager> m_manager;
    bool m_eventAccepted = false;
};
