#pragma once

#include <QString>
#include <cstdint>

// An event record posted by playback, snapshot, recording, encoder and upload
// code to the process-wide EventQueue. Always created with `new`; ownership
// passes to EventQueue::post, after which the record must not be touched.
//
// Types as posted: 1 seek, 2 playback state, 3 save result, 4 recording,
// 5 screenshot frame, 6 video opened, 7 encoder error, 8 upload.
struct Callback {
    Callback(int32_t type, int32_t value);
    virtual ~Callback();

    Callback(const Callback &) = delete;
    Callback &operator=(const Callback &) = delete;

    int32_t type;
    int32_t value;
    int32_t param1 = -1;
    int32_t param2 = -1;
    int32_t param3 = -1;
    double progress = 0.0;
    QString path;
    QString message;
    // Owned: allocated with malloc by the poster, released with free here.
    uint8_t *data = nullptr;
    // Not owned, never released by the record.
    void *context = nullptr;
    void *extra = nullptr;
    int32_t extraSize = 0;
};
