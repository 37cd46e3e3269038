#pragma once

// The QML-facing front of the cloud REST client ("cloud_api_manager"). It
// lives on the GUI thread, owns the worker thread and the CloudApiManager in
// it, forwards calls to the worker and re-emits the worker's answers.
//
// Screens share the one client, which drops a call made while another runs.
// Each call gets a number, carried by its answer, so that a screen can take
// only its own call's answer and cancel only its own call.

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

    // Returns the call's number (never 0); a dropped call keeps its number
    // but is never answered.
    Q_INVOKABLE int callMethod(CloudApiManager::METHOD_NAME name, QVariantMap data = QVariantMap());
    // Cancels whatever call is in flight.
    Q_INVOKABLE void cancelMethod();
    // Cancels the call numbered `call` if it is still in flight; a later
    // call, another caller's, runs on.
    Q_INVOKABLE void cancelCall(int call);

signals:
    // `call` is the number callMethod returned for the call answered (0 for
    // an answer that no numbered call made).
    void methodAnswered(CloudApiManager::METHOD_NAME name, QVariantMap data, int call = 0);
    void needCallMethod(CloudApiManager::METHOD_NAME name, QVariantMap data = QVariantMap(), int call = 0);
    void needCancelMethod();
    void needCancelCall(int call);
    void eventAcceptedChanged(bool eventAccepted);

public slots:
    void onMethodAnswered(CloudApiManager::METHOD_NAME name, QVariantMap data, int call = 0);
    void setEventAccepted(bool eventAccepted);

private:
    // ---- GUI thread ----
    std::unique_ptr<QThread> m_workerThread;
    // Lives on m_workerThread and is deleted there when the thread finishes.
    QPointer<CloudApiManager> m_manager;
    bool m_eventAccepted = false;
    int m_lastCall = 0; // the number of the latest call
};
