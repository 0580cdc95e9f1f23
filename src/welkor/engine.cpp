// welkor.engine: a stand-in for the Welkor engine, for the demo and the end-to-end tests.
//
//   welkor-engine --port 0 [--dump scene.json] ...
//   python -c "from welkor.engine import main; main()" --port 0 [--dump scene.json] ...
//
// It listens on a TCP port, reads frames (welkor/core/wire/net.hpp), keeps the scene by envelope id
// (the first envelope creates the object, later ones change the fields they carry, REMOVE
// deletes it) and answers every frame: an empty frame by default, after --stop-pause seconds
// for an envelope with opcode STOP (no limit for inf), and a reply envelope with a `form`
// member for a form query whose type is in the scripted table (--forms FILE / --forms-json
// TEXT: a JSON object mapping a form type, or "*" for any, to {"values": [...], "words": [...],
// "subforms": [...], "parent_name": "..."}). With --dump it keeps a JSON picture of the scene
// (with a short summary of array, table, form, text and model content, and each image's NPY
// bytes in base64) in a file, rewritten a few times a second while frames arrive, at once on
// SIGUSR1, and at exit; at exit (SIGTERM, SIGINT) it prints the scene unless --quiet.
//
// One poll() loop: any number of clients, served in turn; a STOP reply that waits does not hold
// the others up. Oversized frames close that connection; undecodable ones are logged and
// answered with an empty frame. Unfinished frames share 1 GiB of buffers, and one whose bytes
// stop coming for --frame-timeout seconds closes its connection. The GIL is released only inside
// poll(). Two helper threads, which never touch Python, write the dump file and read models (files
// and bytes, down to a bounded outline), beside the loop. Memory that runs out fails the frame
// (its connection closes) or the model (its account says so), never the engine; a helper thread
// that cannot start leaves the model unread and the dump written by the loop itself.
//
// launch(...) starts it as a subprocess on a free port and returns an EngineProcess handle; that
// engine ends with the launching script however the script ends (--parent), and its temporary
// dump goes with it (--temporary-dump).
//
// The parts, by topic: engine/scene.hpp (the scene, its answers and its dump's bookkeeping),
// engine/describe.hpp and media.hpp (what the dump says of an object), engine/dump.hpp and
// description.hpp (the dump file and its writer), engine/model.hpp (models; their files and bytes
// outlined by core/wire/onnx_file.hpp), engine/worker.hpp (the helper threads),
// engine/connections.hpp (connections and frames, the poll loop, the parent watch), engine/cli.hpp
// (the command line), engine/process.hpp and pump.hpp (launch(), EngineProcess and the thread
// that reads its output).
#include "welkor/engine/cli.hpp"

WELKOR_MODULE(engine, m) { welkor::engine::define_module(m); }
