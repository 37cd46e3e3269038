#pragma once

// Enumerations shared by the QML interface and the native services. Nothing
// creates an instance; QML reads the values as ZDTypes.AUTO and so on.

#include <QObject>

class ZDTypes : public QObject {
    Q_OBJECT
public:
    enum ZDOrientation {
        AUTO = 1,
        CEILING = 2,
        TABLE = 3,
        WALL_LENS_UP_DOWN = 4,
        WALL_LENS_SIDES = 5,
    };
    Q_ENUM(ZDOrientation)

    enum ZDMode {
        SECURITY = 1,
        EVENT = 2,
    };
    Q_ENUM(ZDMode)

    enum FotaRequestResult {
        FOTA_SUCCESS = 0,
        FOTA_TIMEOUT_ERROR = 1,
        FOTA_ERROR = 2,
    };
    Q_ENUM(FotaRequestResult)

    enum FotaState {
        NO_UPDATE = 0,
        UPDATE_AVAILABLE = 1,
        DOWNLOADING = 2,
        READY_TO_UPGRADE = 3,
        UPGRADING = 4,
        UPGRADE_FAILED = 5,
    };
    Q_ENUM(FotaState)

    enum FotaError {
        UNKNOWN = 100,
        NO_NETWORK = 101,
        LOW_POWER = 102,
        CAN_NOT_FIND_THE_UPDATE_PACKAGE = 103,
        NO_STORAGE = 104,
        FAILED_PACKAGE = 105,
        NA = 106,
        FAILED_MD5 = 107,
        FAILED_CURRENT_VERSION = 108,
        NETWORK_CONNECTION_ERROR = 109,
    };
    Q_ENUM(FotaError)

    // Registers the uncreatable QML type "ZDTypes" in "CppImport" 1.0 and the
    // meta types that queued signals carry. Called once by the shell at start-up.
    static void registerTypes();

    // Orientation key of the mount table for a settings-screen orientation
    // ("auto", "brenn_ceiling", ...); empty for values outside the enum.
    static QString orientationKey(int orientation);

private:
    explicit ZDTypes(QObject *parent = nullptr)
        : QObject(parent)
    {}
};
