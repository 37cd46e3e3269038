#pragma once

// Plays the desktop's browser in the sign-in tests: records the address the
// program hands the browser, and goes there the way a browser would (the
// platform's sign-in page redirects back to the program's loopback
// address, whose page is read).

#include "support/TestSupport.h"

#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QSslConfiguration>
#include <QStringList>
#include <QUrl>
#include <memory>

namespace zdtest::sharing {

class BrowserStandIn : public QObject {
    Q_OBJECT
public:
    BrowserStandIn()
    {
        // The browser trusts the test authority whatever the program does.
        m_ssl = QSslConfiguration::defaultConfiguration();
        m_ssl.addCaCertificates(QSslCertificate::fromPath(ZD_SIMCLOUD_CA_DIR "/ca.pem"));
        for (const char *scheme : {"https", "http"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~BrowserStandIn() override
    {
        for (const char *scheme : {"https", "http"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }

    QList<QUrl> opened;

    struct Visit {
        int status = 0;     // the platform's answer to the sign-in address
        QUrl location;      // where it sent the browser
        int backStatus = 0; // the program's answer to the way back (0: none)
        QString page;
    };

    // Opens the last recorded address and, unless told not to, follows its
    // redirect.
    Visit follow(bool goBack = true)
    {
        Visit visit;
        if (opened.isEmpty())
            return visit;
        QNetworkReply *first = get(opened.last());
        visit.status = first->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        visit.location = QUrl(QString::fromUtf8(first->rawHeader("Location")));
        first->deleteLater();
        if (!goBack || visit.status != 302 || !visit.location.isValid())
            return visit;
        QNetworkReply *back = get(visit.location);
        visit.backStatus = back->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        visit.page = QString::fromUtf8(back->readAll());
        back->deleteLater();
        return visit;
    }

    // A finished GET of `url`, redirects not followed.
    QNetworkReply *get(const QUrl &url)
    {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setSslConfiguration(m_ssl);
        QNetworkReply *reply = m_network.get(request);
        zdtest::waitFor([reply] { return reply->isFinished(); }, 15000);
        return reply;
    }

public slots:
    void open(const QUrl &url) { opened << url; }

private:
    QNetworkAccessManager m_network;
    QSslConfiguration m_ssl;
};

} // namespace zdtest::sharing
