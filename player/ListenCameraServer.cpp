#include "player/ListenCameraServer.h"

#include <QTcpServer>
#include <QTcpSocket>

ListenCameraServer::ListenCameraServer(QObject *parent)
    : QObject(parent)
{}

ListenCameraServer::~ListenCameraServer() = default;

void ListenCameraServer::tcpReady() {}

void ListenCameraServer::tcpError(QAbstractSocket::SocketError) {}

void ListenCameraServer::start_listen(int) {}

void ListenCameraServer::p_serverNewConnection() {}

void ListenCameraServer::m_serverNewConnection() {}
