// welkor.engine: the scene the engine keeps, the answers it gives, and the dump's bookkeeping.
//
// Objects are kept by envelope id: the first envelope creates the object, later ones replace the
// fields they carry, REMOVE deletes it, and the commands act on the scene (SceneClear empties it;
// WinClose has no window to close here) without becoming objects themselves.
//
// With a dump, each object changed since the last dump is described again (engine/describe.hpp)
// in short slices between rounds of frames, after the replies went out; the descriptions are
// cached as JSON text, and the writer thread joins them into the file (engine/dump.hpp). So a
// reply never waits for the dump, and the frame loop spends nothing on it that grows with the
// scene: describing costs what changed, writing runs beside the loop.
#pragma once

#include "welkor/core/wire/fd.hpp"
#include "welkor/engine/base.hpp"
#include "welkor/engine/describe.hpp"
#include "welkor/engine/dump.hpp"

#include <memory>
#include <optional>
#include <time.h>

#include <sys/eventfd.h>

namespace welkor::engine {

// An eventfd that background threads bump to wake the frame loop.
struct WakeFd {
    core::Fd fd{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    void drain() const {
        std::uint64_t n;
        while (fd.get() >= 0 && ::read(fd.get(), &n, sizeof n) > 0) {
        }
    }
};

class Scene {
  public:
    // Removed objects and commands the printed scene lists: the most recent ones.
    static constexpr Py_ssize_t kListKept = static_cast<Py_ssize_t>(Dump::kListKept);
    // A dump starts at most this often while the scene changes (at once when asked for), and
    // no sooner than twice the time the last one took to write.
    static constexpr double kDumpInterval = 0.25;
    // Describing changed objects goes on for at most this long per round of frames.
    static constexpr double kDescribeSlice = 0.002;
    // A due dump waits at most this long for model files still being read.
    static constexpr double kReadWait = 2.0;

    explicit Scene(const Options& opt) : opt_(opt), models_(wake_.fd.get()) {
        py::object opcode_wire = py::module_::import("welkor.proto.opcode_wire");
        wobj_cls_ = get<"Wobj">(py::module_::import("welkor.proto.wobj_wire"));
        json_format_ = py::module_::import("google.protobuf.json_format");
        stop_ = py::int_(get<"STOP">(opcode_wire));
        remove_ = py::int_(get<"REMOVE">(opcode_wire));
        if (!opt_.dump.empty()) dump_.emplace(opt_.dump, wake_.fd.get());
    }

    std::string address;  // where the engine listens, for the dump
    long frames = 0;

    py::object decode(py::handle body) { return call<"FromString">(wobj_cls_, body); }

    bool is_stop(py::handle env) { return py::int_(get<"opcode">(env)).equal(stop_); }


    // `frame`: the envelope's bytes as they came (a model's bytes are read from there).
    void apply(py::handle env, py::handle frame) {
        py::object key = get<"id">(env);
        dirty_ = true;
        if (py::int_(get<"opcode">(env)).equal(remove_)) {
            py::object gone = scene_.attr("pop")(key, py::none());
            forget(key);
            py::dict entry("id"_a = key, "type"_a = get<"type">(env), "name"_a = get<"name">(env),
                           "known"_a = !gone.is_none());
            keep(removed_, entry);
            if (dump_) dump_->add_removed(plain(desc_.json(entry)));
            return;
        }
        py::object which = call<"WhichOneof">(env, core::interned<"data">());
        if (!which.is_none()) {
            std::string member = py::str(which);
            if (member == "sceneclear" || member == "winclose") return command(env, member);
        }
        // opened now: a model file may not outlive its sender
        if (core::truth(call<"HasField">(env, core::interned<"onnx">())))
            models_.note(key, get<"onnx">(env), frame, [](py::handle blob) { return npy_summary(blob); });
        py::object obj;
        if (!scene_.contains(key)) {
            obj = py::reinterpret_borrow<py::object>(env);  // freshly decoded: the scene can own it
            if (dump_) dump_->place(id_of(key));  // its place in the dump's order
        } else {
            obj = scene_[key];
            merge(obj, env, which);
            // Merging leaves what it replaced in the message's arena: a fresh copy holds only
            // what is current, and the old message (with its arena) goes.
            py::object fresh = wobj_cls_();
            call<"CopyFrom">(fresh, obj);
            obj = fresh;
        }
        scene_[key] = obj;
        if (dump_) stale_.add(key);  // described after the replies of this round went out
    }

    // A form query whose type is in the table gets the scripted answer; anything else an empty frame.
    std::string answer(py::handle env) {
        if (!core::truth(call<"HasField">(env, core::interned<"form">()))) return {};
        py::object type = get<"type">(get<"form">(env));
        py::object entry = opt_.forms.attr("get")(type);
        if (entry.is_none()) entry = opt_.forms.attr("get")("*");
        if (entry.is_none()) return {};
        py::object reply = wobj_cls_("id"_a = get<"id">(env), "type"_a = get<"type">(env), "name"_a = get<"name">(env));
        json_format_.attr("ParseDict")(entry, get<"form">(reply));
        if (!core::truth(get<"type">(get<"form">(reply)))) set<"type">(get<"form">(reply), type);
        return py::bytes(call<"SerializeToString">(reply)).cast<std::string>();
    }

    std::string frame_line(const std::string& peer, py::handle env, std::size_t size) {
        py::object which = call<"WhichOneof">(env, py::str("data"));
        return "frame " + std::to_string(frames) + " from " + peer +
               ": id=" + py::str(get<"id">(env)).cast<std::string>() +
               " type=" + py::str(get<"type">(env)).cast<std::string>() +
               " name=" + py::str(get<"name">(env)).cast<std::string>() +
               " opcode=" + desc_.opcode_name(get<"opcode">(env)) +
               " content=" + py::str(which).cast<std::string>() + " (" + std::to_string(size) + " bytes)";
    }

    // ---- the frame loop's side of the dump

    void request_dump() { requested_ = true; }

    // Bumped by the background threads when they finish something.
    int wake_fd() const { return wake_.fd.get(); }

    // How long the frame loop may sleep (at most `cap` ms) before tend() has work.
    int wait_ms(int cap) const {
        if (!dump_ || !(dirty_ || requested_)) return cap;
        double in = due_in();
        if (in > 0) return std::min(cap, static_cast<int>(in * 1000) + 1);
        if (dump_->writing()) return cap;  // the writer's wake-up ends the wait
        if (py::len(stale_)) return 0;
        if (models_.reading()) return std::min(cap, 50);  // for kReadWait: the reader may hang
        return cap;  // the writer's wake-up ends the wait
    }

    // Between rounds of frames, after the replies went out: takes what the background threads
    // finished, describes a slice of the changed objects when a dump is due, and starts the dump
    // once they are all described. `woken`: the wake fd was readable (a thread posted work).
    void tend(bool woken) {
        try {
            if (!within_memory([&] { tend_dump(woken); }))
                log_error("out of memory for the dump; it is tried again later");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            PyErr_SetInterrupt();  // the loop sees it after its next poll and stops as usual
        }
    }

    // Writes a dump of the scene as it stands and waits for it (at start and at exit).
    void dump_now() {
        if (!dump_) return;
        wait_for_threads();
        collect();
        describe_stale(net::Clock::time_point::max());
        start_dump();
        wait_for_threads();
    }

    void print_scene() {
        wait_for_threads();
        collect();
        py::object print = g.get<"print">();
        py::list objects = described();
        print(py::str("scene: {} object(s) after {} frame(s)").format(py::len(objects), frames));
        for (py::handle o : objects) {
            print(py::str("  {type} {name!r} id={id} opcode={opcode} panel_id={panel_id}").format(**o));
            py::dict tf = o["transformation"];
            for (auto kv : tf) print(py::str("    {}: {}").format(kv.first, kv.second));
            py::list paths = o["filepath"];
            if (py::len(paths)) print(py::str("    filepath: {}").format(paths));
            if (!o["content"].is_none()) print(py::str("    {} {{ {} }}").format(o["content"], o["text"]));
            if (!o["summary"].is_none()) print(py::str("    summary: {}").format(o["summary"]));
        }
        for (py::handle r : removed_) print(py::str("  removed: {type} {name!r} id={id}").format(**r));
        for (py::handle c : commands_) {
            py::object cleared = py::reinterpret_borrow<py::dict>(c).attr("get")("cleared");
            print(py::str("  command: {type} {name!r} id={id} {content} {{ {text} }}").format(**c) +
                  (cleared.is_none() ? py::str("") : py::str(" cleared {} object(s)").format(cleared)));
        }
    }

  private:
    const Options& opt_;
    WakeFd wake_;  // first: the threads below use it until they stop
    Describer desc_;
    py::dict scene_;  // id -> envelope
    py::set stale_;   // ids whose description is out of date
    py::list removed_, commands_;
    Records models_;  // what each model object's model, input and maps are
    std::optional<Dump> dump_;
    long dumps_ = 0;
    bool dirty_ = true, requested_ = false;
    net::Clock::time_point last_start_{}, due_since_{};
    py::object wobj_cls_, json_format_, stop_, remove_;

    void tend_dump(bool woken) {
        if (woken) {  // the threads publish what they finished before they wake the loop
            wake_.drain();
            collect();
        }
        if (!dump_ || !(dirty_ || requested_) || due_in() > 0 || dump_->writing()) return;
        net::Clock::time_point now = net::Clock::now();
        if (due_since_ == net::Clock::time_point{}) due_since_ = now;
        describe_stale(now + net::duration_of(kDescribeSlice));
        if (py::len(stale_)) return;
        if (models_.reading() && now - due_since_ < net::duration_of(kReadWait)) return;
        start_dump();
    }

    static std::uint64_t id_of(py::handle key) { return key.cast<std::uint64_t>(); }

    static void keep(py::list& list, py::handle entry) {
        list.append(entry);
        if (py::len(list) > kListKept) list.attr("pop")(0);
    }

    void forget(py::handle key) {
        stale_.attr("discard")(key);
        models_.forget(key);
        if (dump_) dump_->erase(id_of(key));
    }

    // A command envelope: acted on, listed, never kept as an object.
    void command(py::handle env, const std::string& member) {
        py::object content = py::getattr(env, member.c_str());
        Bigs bigs = desc_.bigs();
        auto [fields, text] = desc_.fields(content, bigs);
        py::dict entry("frame"_a = frames, "id"_a = get<"id">(env), "type"_a = get<"type">(env),
                       "name"_a = get<"name">(env), "opcode"_a = desc_.opcode_name(get<"opcode">(env)),
                       "content"_a = member, "fields"_a = fields, "text"_a = text);
        if (member == "sceneclear" && core::truth(get<"clear">(content))) {
            entry["cleared"] = py::len(scene_);
            scene_.clear();
            stale_.clear();
            models_.forget_all();
            if (dump_) dump_->clear();
        }
        keep(commands_, entry);
        if (dump_) dump_->add_command(desc_.shown(entry, bigs));
    }

    // Seconds until a dump may start (0: now).
    double due_in() const {
        if (requested_) return 0;
        double interval = std::max(kDumpInterval, 2 * dump_->took());
        double since = std::chrono::duration<double>(net::Clock::now() - last_start_).count();
        return since >= interval ? 0 : interval - since;
    }

    void collect() {
        if (dump_)
            for (const std::string& e : dump_->errors()) log_error(e);
        for (py::handle key : models_.collect()) {
            if (dump_ && scene_.contains(key)) stale_.add(key);
            dirty_ = true;
        }
    }

    void describe_stale(net::Clock::time_point until) {
        while (py::len(stale_)) {
            py::object key = stale_.attr("pop")();
            py::object obj = scene_.attr("get")(key);
            if (obj.is_none()) continue;
            try {
                dump_->put(id_of(key), describe(key, obj));
            } catch (...) {  // not even a short description: the object waits for the next try
                stale_.add(key);
                throw;
            }
            if (net::Clock::now() >= until) break;
        }
    }

    // An object's description; one that cannot be made gives way to a short one saying why, so
    // that no object is left out.
    Shown describe(py::handle key, py::handle obj) {
        Shown shown;
        std::string why = "out of memory";
        try {
            if (within_memory([&] { shown = desc_.describe(obj, models_.summary(key)); })) return shown;
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt)) throw;
            why = py::str("{}: {}").format(e.type().attr("__name__"), e.value());
        }
        log_error("cannot describe object " + py::str(key).cast<std::string>() + ": " + why);
        return desc_.stand_in(obj, why);
    }

    // A dump that cannot start (memory running out) stays due: the flags clear once it has.
    void start_dump() {
        last_start_ = net::Clock::now();
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        char taken[48];
        std::snprintf(taken, sizeof taken, "%lld.%06ld", static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000);
        std::string head = "{\n \"address\": " + desc_.json(py::str(address), 0) + ",\n \"frames\": " +
                           std::to_string(frames) + ",\n \"dumps\": " + std::to_string(dumps_ + 1) +
                           ",\n \"taken_at\": " + taken + ",";
        dump_->write(std::move(head), taken);
        ++dumps_;
        dirty_ = requested_ = false;
        due_since_ = {};
    }

    void wait_for_threads() {
        {
            py::gil_scoped_release nogil;
            models_.wait();
            if (dump_) dump_->wait();
        }
        if (dump_)
            for (const std::string& e : dump_->errors()) log_error(e);
    }

    // Every object's description, in the scene's order.
    py::list described() {
        py::list out;
        py::object loads = py::module_::import("json").attr("loads");
        auto add = [&](const Description& text) {
            py::dict d = loads(py::str(render(text)));
            py::dict tf = d["transformation"];
            for (auto kv : tf) tf[kv.first] = py::tuple(py::reinterpret_borrow<py::object>(kv.second));
            out.append(d);
        };
        if (dump_) describe_stale(net::Clock::time_point::max());
        for (auto kv : scene_) {  // in the dump's order: creation
            Shown text = dump_ ? dump_->described(id_of(kv.first)) : nullptr;
            if (!text) text = describe(kv.first, kv.second);
            if (!within_memory([&] { add(*text); })) add(*desc_.stand_in(kv.second, "out of memory"));
        }
        return out;
    }

    // The fields the envelope carries replace the object's; the others stay as they are. `which`:
    // the envelope's content member (None: none).
    void merge(py::handle obj, py::handle env, py::handle which) {
        if (core::truth(get<"type">(env))) set<"type">(obj, get<"type">(env));
        if (core::truth(get<"name">(env))) set<"name">(obj, get<"name">(env));
        set<"opcode">(obj, get<"opcode">(env));
        py::object tf = get<"transformation">(env), dst_tf = get<"transformation">(obj);
        for (py::handle k : tf) call<"CopyFrom">(py::object(dst_tf[k]), py::object(tf[k]));
        if (core::truth(call<"HasField">(env, core::interned<"panel_id">())))
            call<"CopyFrom">(get<"panel_id">(obj), get<"panel_id">(env));
        if (py::len(get<"filepath">(env))) {
            call<"ClearField">(obj, py::str("filepath"));
            call<"extend">(get<"filepath">(obj), get<"filepath">(env));
        }
        if (which.is_none()) return;
        py::object src = py::getattr(env, which), dst = py::getattr(obj, which);
        if (!call<"WhichOneof">(obj, core::interned<"data">()).equal(which)) {
            call<"SetInParent">(dst);
            call<"CopyFrom">(dst, src);
            return;
        }
        replace_fields(dst, src);
    }

    // Each field set in `src` replaces the same field of `dst`. Field by field rather than with
    // MergeFrom, which re-encodes the whole message (slow for big arrays).
    static void replace_fields(py::handle dst, py::handle src) {
        for (py::handle item : call<"ListFields">(src)) {
            py::object fd = core::item(item, 0), value = core::item(item, 1);
            py::object name = get<"name">(fd);
            bool message = py::int_(get<"type">(fd)).cast<int>() == 11;
            if (core::truth(get<"is_repeated">(fd))) {
                call<"ClearField">(dst, name);
                py::object target = py::getattr(dst, name);
                if (message && core::truth(get<"map_entry">(call<"GetOptions">(get<"message_type">(fd))))) {
                    bool message_values =
                        py::int_(get<"type">(py::object(get<"fields_by_name">(get<"message_type">(fd))["value"])))
                            .cast<int>() == 11;
                    for (py::handle k : value) {
                        if (message_values)
                            call<"CopyFrom">(py::object(target[k]), py::object(value[k]));
                        else
                            target[k] = value[k];
                    }
                } else {
                    call<"extend">(target, value);
                }
            } else if (message) {
                call<"CopyFrom">(py::getattr(dst, name), value);
            } else {
                py::setattr(dst, name, value);
            }
        }
    }

};

}  // namespace welkor::engine
