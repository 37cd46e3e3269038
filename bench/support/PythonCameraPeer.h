#pragma once

// A Python peer that speaks to the simulated camera with the classes protoc
// makes from the camera's own schemas, as a Python user of the camera
// would: a temporary folder with those classes, the call helper
// camera_rpc.py and the peer's own script, and the peer started there as a
// process that lives across the benchmark's rounds. The folder goes with
// the object.

#include "bench/support/BenchSupport.h"

#include <QTemporaryDir>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace zd::bench {

class PythonCameraPeer {
public:
    // `script` is the peer's own Python text; it is run with `args` after it.
    PythonCameraPeer(const char *script, std::vector<std::string> args)
    {
        if (!m_dir.isValid())
            fail("no temporary folder for the Python peer");
        const std::string dir = m_dir.path().toStdString();
        const ProcessFigures gen = runProcess({ZD_PROTOC, std::string("-I") + ZD_CAM_PROTO_DIR,
                                               std::string("-I") + ZD_RPC_PROTO_DIR, "--python_out=" + dir, "rpc.proto",
                                               "camera.proto", "camera_common.proto", "wifi_common.proto"});
        if (!gen.succeeded())
            fail("protoc could not make the peer's classes: %s", gen.err.c_str());
        std::ifstream helper(ZD_BENCH_SUPPORT_DIR "/camera_rpc.py", std::ios::binary);
        std::ofstream(dir + "/camera_rpc.py", std::ios::binary) << helper.rdbuf();
        std::ofstream(dir + "/peer.py") << "import sys\nsys.path.insert(0, " << '"' << dir << '"' << ")\n" << script;
        setenv("PYTHONDONTWRITEBYTECODE", "1", 1); // nothing left behind
        args.insert(args.begin(), {"/usr/bin/python3", dir + "/peer.py"});
        // Debian's own interpreter, where Debian's protobuf module is installed.
        m_process = std::make_unique<PeerProcess>(args);
    }

    PeerProcess &process() { return *m_process; }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<PeerProcess> m_process; // ended before the folder goes
};

} // namespace zd::bench
