// The recording client's C++ state (OrvaneGrpcClient), shared by the source files of
// velmora.grpc_client, and the module's names as they read them.
#pragma once

#include "kernel/blocking.hpp"
#include "kernel/globals.hpp"
#include "kernel/pyclass.hpp"
#include "kernel/worker_pool.hpp"
#include "velmora/modules.hpp"
#include "velmora/upload_accounting.hpp"

#include <memory>

namespace velmora {

namespace grpc_client_module {
extern k::Globals globals;  // velmora.grpc_client's
}  // namespace grpc_client_module

inline py::str intern(const char *text) { return py::reinterpret_steal<py::str>(PyUnicode_InternFromString(text)); }

// The names log_robot_data uses on each frame, interned: look-ups by them hit the types' caches.
struct Interned {
    py::str ndarray = intern("ndarray"), nbytes = intern("nbytes"), done = intern("done");
};

// At most this many uploads run at once: the pool's workers.
inline constexpr int workers = 4;

// The session's per-frame call holds a typed handle to it.
struct GrpcClient {
    py::object client;
    py::object user_id;
    py::object repo_id;
    py::object write_lock;
    py::object executor;
    py::object pending_futures;  // the pool's handles of uploads not yet known to be finished
    py::object upload_job;       // runs one upload on a worker, then gives its frame's place back
    std::shared_ptr<Uploads> uploads = std::make_shared<Uploads>();
    k::ExactInstance<k::WorkerPool> pool_seen;  // the pool as the per-frame call last found it
    Interned interned;
    // The pending list as log_robot_data left it (its identity and size, not its handles): while
    // it is unchanged and no upload has ended, no handle in it can have finished.
    PyObject *pruned_list = nullptr;  // never dereferenced
    Py_ssize_t pruned_size = 0;
    bool tracked = false;  // in _live_clients
    // A forked child's copy of its parent's client is inherited: its workers, its lock's holders
    // and gRPC's threads all stayed in the parent, so the child touches none of it.
    k::ForkStamp made;
};

inline GrpcClient &state(py::handle self) { return k::instance<GrpcClient>(self); }

// Raises RuntimeError, in a process forked from one that made a Flight connection: gRPC's state
// does not survive fork, and a connection made here would hang (and could take the parent's
// network events).
void refuse_flight_in_forked_child();

}  // namespace velmora
