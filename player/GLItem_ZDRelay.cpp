#include "player/GLItem_ZD.h"
#include "player/ListenCameraServer.h"

#include <QDebug>
#include <QHostAddress>

void GLItem_ZD::connectToLocalHost()
{
    dropRelay();
    m_relay = new ListenCameraServer();
    m_relay->setExpectedPeer(QHostAddress(m_cameraPeerAddress));
    m_relay->start_listen(m_internalPort);
}

void GLItem_ZD::closeServer()
{
    dropRelay();
}

void GLItem_ZD::setCameraPeerAddress(QString address)
{
    address = address.trimmed();
    if (!address.isEmpty() && QHostAddress(address).isNull()) {
        qDebug() << "[GLItem_ZD]: the camera's relay address is not an IP address; only connections from this "
                    "computer are taken";
        address.clear();
    }
    m_cameraPeerAddress = address;
    if (m_relay)
        m_relay->setExpectedPeer(QHostAddress(m_cameraPeerAddress));
}

void GLItem_ZD::dropRelay()
{
    if (!m_relay)
        return;
    // The relay may be inside a signal of one of its sockets, so it goes
    // later; its ports are given up now, for the next relay to take.
    m_relay->close();
    m_relay->deleteLater();
    m_relay = nullptr;
}
