// Live runs of a strategy through one trading day: the run attribute file, one engine run per
// bar in resume mode, the bar loops, start-up with its catch-up and the entry.
#include "cvt/call.hpp"
#include "cvt/closing.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/entries.hpp"
#include "cvt/files.hpp"
#include "cvt/imports.hpp"
#include "cvt/unpack.hpp"

#include <cerrno>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// The names these helpers fetch (os, pd, time, json, basic_system_log and the rest) are bound as
// module attributes in the module body at the end of this file.
py::object os_module() { return cvt::global(CVT_STR("os")); }
py::object os_path() { return cvt::get_attr(os_module(), CVT_STR("path")); }
py::object pandas() { return cvt::global(CVT_STR("pd")); }
py::object timestamp(py::handle value) {
    return cvt::invoke(cvt::get_attr(pandas(), CVT_STR("Timestamp")), value);
}
py::object timedelta(py::handle value) {
    return cvt::invoke(cvt::get_attr(pandas(), CVT_STR("Timedelta")), value);
}
// The one-minute step is used both by the target loop and for the resume point one minute after
// the last recorded run.
py::object one_minute() {
    return cvt::get_attr(pandas(), CVT_STR("Timedelta"))(py::arg("minutes") = 1);
}
// The local wall-clock time, read afresh.
py::object now() {
    return cvt::invoke_method(cvt::get_attr(pandas(), CVT_STR("Timestamp")), CVT_STR("now"));
}
py::object join(py::handle a, py::handle b) { return cvt::invoke_method(os_path(), CVT_STR("join"), a, b); }
bool exists(py::handle path) {
    return cvt::truthy(cvt::invoke_method(os_path(), CVT_STR("exists"), path));
}
py::object system_log() { return cvt::global(CVT_STR("basic_system_log")); }
void log_info(py::handle text) { cvt::invoke_method(system_log(), CVT_STR("info"), text); }
// `seconds` may be fractional, since bar_loop passes it the result of total_seconds.
void sleep_for(py::handle seconds) {
    cvt::invoke_method(cvt::global(CVT_STR("time")), CVT_STR("sleep"), seconds);
}

// ---- the run attribute file ----------------------------------------------------------------

py::object attrs_path(py::handle self) { return cvt::get_attr(self, CVT_STR("path")); }

// Only the path is kept, so every later read sees the file as it is on disk at that moment.
void attrs_init(py::object self, py::object path) { cvt::set_attr(self, CVT_STR("path"), path); }

bool attrs_exists(py::object self) { return exists(attrs_path(self)); }

// Each call opens, reads and decodes the whole file afresh, with no caching. The decoded value may
// be any JSON value; only __setitem__ insists on an object.
py::object attrs_read(py::object self) {
    py::object stream;
    try {
        stream = cvt::open_existing_regular(attrs_path(self), true);
    } catch (py::error_already_set &e) {
        // A missing file or directory reads as an empty store.
        if (e.matches(PyExc_FileNotFoundError))
            return py::dict();
        throw;
    }
    py::object text;
    // The read runs inside close_on_error, and the explicit close below runs only once the read
    // has returned.
    cvt::close_on_error(stream, [&] { text = cvt::invoke_method(stream, CVT_STR("read")); });
    cvt::invoke_method(stream, CVT_STR("close"));
    return cvt::invoke_method(cvt::global(CVT_STR("json")), CVT_STR("loads"), text);
}

// A missing file decodes as an empty dict, so the default comes back for every name until the
// first write.
py::object attrs_get(py::object self, py::object name, py::object default_) {
    return cvt::invoke_method(attrs_read(self), CVT_STR("get"), name, default_);
}

// A missing key raises KeyError, and so does any name while the file is missing, because an empty
// dict is read.
py::object attrs_getitem(py::object self, py::object name) {
    return cvt::steal(PyObject_GetItem(attrs_read(self).ptr(), name.ptr()));
}

// Read, merge and replace the whole file in one step (a temporary file beside it and a
// rename), so a failed write never leaves it emptied or half written. The directory must
// exist: a run whose attributes cannot be kept must not go on as if they were.
void attrs_setitem(py::object self, py::object name, py::object value) {
    py::object path = attrs_path(self);
    py::object content = attrs_read(self);
    // A file holding a JSON list or number cannot take a key, so the write is refused rather than
    // replacing that content.
    if (!PyDict_Check(content.ptr()))
        cvt::raise(PyExc_ValueError, py::str("{}: the run attributes are not a JSON object")
                                         .format(path)
                                         .cast<std::string>());
    // Decoded afresh: an existing key keeps its place, a new one goes last.
    cvt::set_item(content, name, value);
    cvt::replace_file_private(
        path, cvt::invoke_method(cvt::global(CVT_STR("json")), CVT_STR("dumps"), content),
        ".__attrs__.");
}

// ---- the real-time service -----------------------------------------------------------------

// Creates the missing directories of `path`, each one readable by its owner only.
void make_private_dirs(py::object path) {
    // This walks up from the absolute path and collects each missing ancestor. It stops at the
    // first one that exists, or at the root, where dirname returns its own input. The ancestors
    // are then created top-down so each parent exists before its child. Example: for /a/b/c with
    // only /a present, missing holds /a/b/c then /a/b, and mkdir runs on /a/b and then /a/b/c. The
    // 0700 mode is further masked by the process umask, as os.mkdir does.
    std::vector<py::object> missing;
    py::object current = cvt::invoke_method(os_path(), CVT_STR("abspath"), path);
    while (!exists(current)) {
        missing.push_back(current);
        py::object parent = cvt::invoke_method(os_path(), CVT_STR("dirname"), current);
        if (cvt::compare(parent, current, Py_EQ))
            break;
        current = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        try {
            cvt::invoke_method(os_module(), CVT_STR("mkdir"), *it, py::int_(0700));
        } catch (py::error_already_set &e) {
            // Made meanwhile by another process: fine when it is a directory.
            if (!e.matches(PyExc_FileExistsError) ||
                !cvt::truthy(cvt::invoke_method(os_path(), CVT_STR("isdir"), *it)))
                throw;
        }
    }
}

// The base SimulateService.__init__ runs first, with market, frequency and the session's start and
// end offsets; every attribute below is set after it.
void service_init(py::object self, py::object stock_market, py::object frequency,
                  py::object start_time, py::object end_time, py::object name,
                  py::object source_code, py::object capital_base, py::object benchmark,
                  py::object trade_api, py::object signal_mode) {
    cvt::invoke(cvt::get_attr(cvt::global(CVT_STR("SimulateService")), CVT_STR("__init__")), self,
                stock_market, frequency, start_time, end_time);
    cvt::check_component(name, "run name");
    // The platform may have made any id current; it must not lead out of the users' tree.
    cvt::check_component(py::str(cvt::invoke(cvt::global(CVT_STR("get_user_id")))), "user id");
    cvt::set_attr(self, CVT_STR("name"), name);
    // The directory of the user current now, for the whole life of the service.
    py::object persist_path = cvt::invoke(
        cvt::global(CVT_STR("get_user_path")), join(py::str("persist"), name));
    cvt::set_attr(self, CVT_STR("_persist_path"), persist_path);
    // The directory must exist before the attribute file is written at the end of this method,
    // because attrs_setitem needs it.
    if (!exists(persist_path))
        make_private_dirs(persist_path);
    py::object attrs =
        cvt::invoke(cvt::global(CVT_STR("JSONAttrs")), join(persist_path, py::str("__attrs__")));
    cvt::set_attr(self, CVT_STR("attrs"), attrs);
    cvt::set_attr(self, CVT_STR("frequency"), frequency);
    cvt::set_attr(self, CVT_STR("source_code"), source_code);
    cvt::set_attr(self, CVT_STR("capital_base"), capital_base);
    cvt::set_attr(self, CVT_STR("benchmark"), benchmark);
    cvt::set_attr(self, CVT_STR("trade_api"), trade_api);
    // Checked also when assertions are off: a run must not switch its mode halfway.
    if (cvt::truthy(cvt::get_attr(attrs, CVT_STR("exists")))) {
        // A file written without signal_mode counts as True, the same as the parameter's default.
        py::object stored = cvt::invoke_method(attrs, CVT_STR("get"), CVT_STR("signal_mode"),
                                               py::handle(Py_True));
        // This compares identity, not equality. JSON decodes booleans to the True and False
        // singletons, so a mode given as 1 where True was stored is refused.
        if (!stored.is(signal_mode))
            cvt::raise(PyExc_AssertionError, "该策略原signal_mode与传入不匹配");
    }
    cvt::set_attr(self, CVT_STR("signal_mode"), signal_mode);
    // The first run of a name creates the attribute file through this write, and each later
    // construction rewrites it.
    cvt::set_item(attrs, CVT_STR("signal_mode"), signal_mode);
}

py::object persist_path(py::object self) { return cvt::get_attr(self, CVT_STR("_persist_path")); }

// Each access builds a new QyPaper from the market, frequency, name, capital base and the run's
// directory.
py::object persist(py::object self) {
    return cvt::invoke(cvt::global(CVT_STR("QyPaper")), cvt::get_attr(self, CVT_STR("stock_market")),
                       cvt::get_attr(self, CVT_STR("frequency")), cvt::get_attr(self, CVT_STR("name")),
                       cvt::get_attr(self, CVT_STR("capital_base")), persist_path(self));
}

// last_run_dt is stored as the text of a timestamp by get_task_async and is parsed back here. It
// is None until the first bar of this run name has been started.
py::object last_run_dt(py::object self) {
    py::object stored = cvt::invoke_method(cvt::get_attr(self, CVT_STR("attrs")), CVT_STR("get"),
                                           CVT_STR("last_run_dt"));
    if (stored.is_none())
        return stored;
    return timestamp(stored);
}

py::object get_tradelogs(py::object self, py::object start_time, py::object end_time) {
    // Any falsy bound, None or an empty string, means no bound on that side. Both bounds are
    // inclusive: a record at exactly the upper time is kept.
    py::object lower = cvt::truthy(start_time) ? timestamp(start_time) : py::object(py::none());
    py::object upper = cvt::truthy(end_time) ? timestamp(end_time) : py::object(py::none());
    // The log as the last committed step left it, a step a killed run left unfinished included.
    py::object folder = persist_path(self);
    py::object committed = cvt::global(CVT_STR("read_committed"))(folder, py::tuple(),
                                                                  py::arg("log") = true);
    py::object data = committed[CVT_STR("trade_logs")];
    // Having no trade log raises the same FileNotFoundError that opening folder/trade_logs would
    // raise.
    if (data.is_none()) {
        cvt::raise_os_error(PyExc_FileNotFoundError, ENOENT, "No such file or directory",
                            join(folder, CVT_STR("trade_logs")));
    }
    // The committed bytes are wrapped as a text stream so they can be iterated line by line. Each
    // line is one JSON record.
    py::object stream = cvt::lookup(CVT_STR("io"), CVT_STR("TextIOWrapper"))(
        cvt::lookup(CVT_STR("io"), CVT_STR("BytesIO"))(data));
    py::list records;
    cvt::close_on_error(stream, [&] {
        py::object loads = cvt::get_attr(cvt::global(CVT_STR("json")), CVT_STR("loads"));
        py::object make_timestamp = cvt::get_attr(pandas(), CVT_STR("Timestamp"));
        py::object lines = cvt::steal(PyObject_GetIter(stream.ptr()));
        while (PyObject *line = PyIter_Next(lines.ptr())) {
            py::object record = cvt::invoke(loads, cvt::steal(line));
            py::object dt = cvt::invoke(make_timestamp, cvt::steal(PyObject_GetItem(
                                                            record.ptr(), CVT_STR("dt").ptr())));
            // Each record's dt is replaced by a Timestamp before filtering, so both the bounds and
            // the sort compare times and not text.
            cvt::set_item(record, CVT_STR("dt"), dt);
            if (!lower.is_none() && cvt::compare(dt, lower, Py_LT))
                continue;
            if (!upper.is_none() && cvt::compare(dt, upper, Py_GT))
                continue;
            records.append(record);
        }
        // PyIter_Next returns NULL both at the end and on an error, so a pending error must be
        // raised here.
        if (PyErr_Occurred())
            throw py::error_already_set();
    });
    cvt::invoke_method(stream, CVT_STR("close"));
    // list.sort is stable: equal times keep their line order.
    records.attr(CVT_STR("sort"))(py::arg("key") = cvt::lookup(CVT_STR("operator"), CVT_STR("itemgetter"))("dt"));
    return records;
}

// The task dict carries the run name as _id, the current user, the benchmark and non_init.
py::object get_task_async(py::object self, py::object tick_dt) {
    py::dict task;
    task[CVT_STR("_id")] = cvt::get_attr(self, CVT_STR("name"));
    task[CVT_STR("user_id")] = cvt::invoke(cvt::global(CVT_STR("get_user_id")));
    task[CVT_STR("benchmark")] = cvt::get_attr(self, CVT_STR("benchmark"));
    // non_init is read before last_run_dt is overwritten on the next line. Swapping the two would
    // make it False on every call, including the very first.
    task[CVT_STR("non_init")] = cvt::get_attr(self, CVT_STR("last_run_dt")).is_none();
    // The bar is recorded before run_one executes it. A bar whose run fails therefore still counts
    // as run, and a restart with recover_dt=True resumes one minute after it.
    cvt::set_item(cvt::get_attr(self, CVT_STR("attrs")), CVT_STR("last_run_dt"), py::str(tick_dt));
    return task;
}

// Computes `to` minus `from` in seconds, which is negative when `to` is earlier.
py::object seconds_between(py::handle from, py::handle to) {
    return cvt::invoke_method(cvt::steal(PyNumber_Subtract(to.ptr(), from.ptr())),
                              CVT_STR("total_seconds"));
}

void run_one(py::object self, py::object dt, py::object backtest) {
    // Popping mutates the caller's task dict, so _id and user_id are no longer in it when
    // benchmark and non_init are read below.
    py::object backtest_id = cvt::invoke_method(backtest, CVT_STR("pop"), CVT_STR("_id"));
    py::object user_id = cvt::invoke_method(backtest, CVT_STR("pop"), CVT_STR("user_id"));
    const char *status = "start";
    py::object start_time = now();
    auto line = [&](const char *what) {
        log_info(py::str(std::string(what) + " run realtime({0}, {1}, {2})")
                     .format(backtest_id, dt, user_id));
    };
    // The timing record is logged on success (at the end), on a Python error and on any other C++
    // exception. A thread_exit is rethrown without one.
    auto timing = [&] {
        py::object end_time = now();
        py::dict extra;
        // run_delta measures how far behind the bar's own time the run finished. Example: a bar at
        // 09:31:00 that ends at 09:31:04.5 gives 4.5.
        extra[CVT_STR("run_delta")] = seconds_between(dt, end_time);
        extra[CVT_STR("run_target_dt")] = py::str(dt);
        extra[CVT_STR("run_end_dt")] = py::str(end_time);
        extra[CVT_STR("backtest_id")] = py::str(backtest_id);
        extra[CVT_STR("usetime")] = seconds_between(start_time, end_time);
        extra[CVT_STR("user_id")] = user_id;
        extra[CVT_STR("market")] = cvt::get_attr(self, CVT_STR("stock_market"));
        extra[CVT_STR("frequency")] = cvt::get_attr(self, CVT_STR("frequency"));
        extra[CVT_STR("status")] = status;
        cvt::get_attr(system_log(), CVT_STR("info"))("realtime_run_time_delta",
                                                     py::arg("extra") = extra);
    };
    try {
        line("start");
        py::object algo_script = cvt::get_attr(self, CVT_STR("source_code"));
        py::object stock_market =
            cvt::invoke_method(cvt::get_attr(self, CVT_STR("stock_market")), CVT_STR("lower"));
        py::dict base;
        // An unknown frequency gives None through dict.get rather than raising.
        base[CVT_STR("frequency")] =
            cvt::invoke_method(cvt::get_attr(self, CVT_STR("map_frequncy")), CVT_STR("get"),
                               cvt::get_attr(self, CVT_STR("frequency")));
        // Start, end and current date are all the bar time, so each engine run covers exactly one
        // bar. resume_mode and persist carry state from bar to bar in the run's directory.
        base[CVT_STR("start_date")] = dt;
        base[CVT_STR("end_date")] = dt;
        base[CVT_STR("benchmark")] = cvt::invoke_method(backtest, CVT_STR("get"), CVT_STR("benchmark"));
        base[CVT_STR("current_dt")] = dt;
        base[CVT_STR("resume_mode")] = true;
        base[CVT_STR("persist")] = true;
        base[CVT_STR("persist_mode")] = "on_normal_exit";
        py::dict extra;
        // Indexing, not get, is used here, so a task without non_init raises KeyError before the
        // engine is called.
        extra[CVT_STR("force_run_init_when_pt_resume")] =
            cvt::steal(PyObject_GetItem(backtest.ptr(), CVT_STR("non_init").ptr()));
        py::dict zelmo;
        zelmo[CVT_STR("enable_stream_output")] = false;
        py::dict realtime;
        realtime[CVT_STR("enabled")] = true;
        realtime[CVT_STR("priority")] = 110;
        realtime[CVT_STR("persist_path")] = persist_path(self);
        realtime[CVT_STR("trade_api")] = cvt::get_attr(self, CVT_STR("trade_api"));
        realtime[CVT_STR("signal_mode")] = cvt::get_attr(self, CVT_STR("signal_mode"));
        py::dict mod;
        mod[CVT_STR("zelmo")] = zelmo;
        mod[CVT_STR("realtime")] = realtime;
        py::dict config;
        config[CVT_STR("base")] = base;
        config[CVT_STR("extra")] = extra;
        config[CVT_STR("mod")] = mod;
        py::object cfg = cvt::get_attr(self, CVT_STR("gen_mod_config"))(
            config, stock_market, cvt::get_attr(self, CVT_STR("capital_base")),
            py::arg("source_code") = algo_script);
        cvt::get_attr(cvt::global(CVT_STR("main")), CVT_STR("run"))(
            cfg, py::arg("source_code") = algo_script);
        line("end");
        status = "success";
    } catch (py::error_already_set &e) {
        {
            cvt::Handling handling(e);
            line("fail");
            cvt::invoke_method(system_log(), CVT_STR("warn"),
                               cvt::invoke_method(cvt::global(CVT_STR("traceback")),
                                                  CVT_STR("format_exc")));
            // status is set before timing() runs, so the logged record reports the failure. The
            // error itself is rethrown afterwards.
            status = "fail";
            timing();
        }
        throw;
    } catch (cvt::thread_exit &) {
        throw;
    } catch (...) {
        timing();
        throw;
    }
    timing();
}

// Both bar loops: every bar of the window stepped by `time_delta`, or (with `targets`) the
// window walked minute by minute, running the target times only.
py::object bar_loop(py::object self, py::object recover_dt, py::object target_time, bool targets) {
    log_info(CVT_STR("start listen realtime service."));
    // recover_dt may be the text "now", a Timestamp or anything pandas parses. Its date at
    // midnight is the first day tried.
    py::object run_date = cvt::invoke_method(timestamp(recover_dt), CVT_STR("normalize"));
    py::object step = targets ? one_minute() : py::object();
    py::object one_day = cvt::get_attr(pandas(), CVT_STR("Timedelta"))(py::arg("days") = 1);
    auto trading_day = [&](py::handle day) {
        return cvt::truthy(cvt::invoke_method(self, CVT_STR("_is_trading_day"), day));
    };
    auto add = [](py::handle a, py::handle b) { return cvt::steal(PyNumber_Add(a.ptr(), b.ptr())); };
    for (;;) {
        // The loop ends, returning False, once the next day to run lies ahead of the clock. A run
        // started today therefore stops after today's window.
        if (cvt::compare(run_date, now(), Py_GT))
            return py::bool_(false);
        // Non-trading days are skipped one at a time until a trading day comes or the date passes
        // the clock.
        if (!trading_day(run_date)) {
            run_date = add(run_date, one_day);
            continue;
        }
        py::object start_dt = add(run_date, cvt::get_attr(self, CVT_STR("start_time")));
        py::object end_dt = add(run_date, cvt::get_attr(self, CVT_STR("end_time")));
        py::list target_times;
        if (targets) {
            py::object items = cvt::steal(PyObject_GetIter(target_time.ptr()));
            while (PyObject *offset = PyIter_Next(items.ptr()))
                target_times.append(add(run_date, cvt::steal(offset)));
            if (PyErr_Occurred())
                throw py::error_already_set();
        }
        // This polls once a second until the session opens. For a past day start_dt is already
        // behind the clock and no wait happens.
        while (cvt::compare(now(), start_dt, Py_LT))
            sleep_for(py::int_(1));
        // This is parsed again for every day, so with "now" it gives the time after the wait
        // above. A fixed recover_dt before start_dt gives way to start_dt.
        py::object resume = timestamp(recover_dt);
        py::object fir_dt = cvt::compare(resume, start_dt, Py_GT) ? resume : start_dt;
        // The first bar is the later of the resume point and the session start, truncated to the
        // minute. Example: start 04:00 and resume 10:17:42 give a first bar at 10:17:00.
        fir_dt = fir_dt.attr(CVT_STR("replace"))(py::arg("second") = 0, py::arg("microsecond") = 0);
        py::object dt = fir_dt;
        while (cvt::compare(dt, end_dt, Py_LE)) {
            bool due = true;
            if (targets) {
                // Targets match only by exact equality with run_date plus an offset. The first bar
                // is truncated to the minute and the step is one minute, so minute offsets are hit
                // exactly.
                const int found = PySequence_Contains(target_times.ptr(), dt.ptr());
                if (found < 0)
                    throw py::error_already_set();
                due = found == 1;
            }
            if (due) {
                py::object task = cvt::invoke_method(self, CVT_STR("get_task_async"), dt);
                cvt::invoke_method(self, CVT_STR("run_one"), dt, task);
            }
            dt = add(dt, targets ? step : cvt::get_attr(self, CVT_STR("time_delta")));
            // Only the day of the month is compared. When a step crosses midnight onto a
            // non-trading day the loop stops. Otherwise fir_dt moves along, so the next crossing
            // is detected in turn.
            if (!cvt::compare(cvt::get_attr(dt, CVT_STR("day")), cvt::get_attr(fir_dt, CVT_STR("day")),
                              Py_EQ)) {
                if (!trading_day(cvt::invoke_method(dt, CVT_STR("normalize"))))
                    break;
                fir_dt = dt;
            }
            // The loop sleeps until the next bar only when that bar is still ahead. Bars already
            // behind the clock, such as those of a past recover_dt, run back to back until the
            // loop catches up.
            py::object current = now();
            if (!cvt::compare(current, dt, Py_GT))
                sleep_for(seconds_between(current, dt));
        }
        // Example: end at 15:30 with one-minute steps leaves dt at 15:31 on the same day, so the
        // next run_date is the following midnight. A window that ran past midnight continues from
        // dt's own date.
        if (!cvt::compare(cvt::get_attr(dt, CVT_STR("day")), cvt::get_attr(run_date, CVT_STR("day")),
                          Py_EQ))
            run_date = cvt::invoke_method(dt, CVT_STR("normalize"));
        else
            run_date = cvt::invoke_method(add(dt, one_day), CVT_STR("normalize"));
    }
}

py::object run(py::object self, py::object recover_dt) {
    return bar_loop(self, recover_dt, py::none(), false);
}

py::object run_target(py::object self, py::object target_time, py::object recover_dt) {
    return bar_loop(self, recover_dt, target_time, true);
}

// Runs today's target times before half past nine that were missed, one after the other.
void catch_up_today(py::object self) {
    // The catch-up is skipped when a run is already recorded today or later.
    py::object today = cvt::invoke_method(now(), CVT_STR("normalize"));
    py::object last = cvt::get_attr(self, CVT_STR("last_run_dt"));
    if (!last.is_none() && !cvt::compare(last, today, Py_LT))
        return;
    py::object first_bar_dt =
        cvt::steal(PyNumber_Add(today.ptr(), timedelta(py::str("09:30:00")).ptr()));
    // The targets come from the DAILY entry of the service's market, whatever frequency the
    // service was built with. The entry's third item holds the offset texts.
    py::object entry = cvt::steal(PyObject_GetItem(
        cvt::steal(PyObject_GetItem(cvt::global(CVT_STR("runtime_conf")).ptr(),
                                    cvt::get_attr(self, CVT_STR("stock_market")).ptr()))
            .ptr(),
        CVT_STR("DAILY").ptr()));
    py::object targets = cvt::steal(PySequence_GetItem(entry.ptr(), 2));
    py::object items = cvt::steal(PyObject_GetIter(targets.ptr()));
    while (PyObject *text = PyIter_Next(items.ptr())) {
        py::object dt = cvt::steal(PyNumber_Add(today.ptr(), timedelta(cvt::steal(text)).ptr()));
        // Only targets before 09:30 that the clock has already passed are run. Example: a STOCK
        // service started at 09:05 runs 04:00, 09:00 and 09:01 here, and leaves 09:26 to the bar
        // loop. Each run goes through get_task_async, so last_run_dt advances with it.
        if (cvt::compare(dt, first_bar_dt, Py_LT) && cvt::compare(dt, now(), Py_LT)) {
            py::object task = cvt::invoke_method(self, CVT_STR("get_task_async"), dt);
            cvt::invoke_method(self, CVT_STR("run_one"), dt, task);
        }
    }
    if (PyErr_Occurred())
        throw py::error_already_set();
}

py::object start(py::object self, py::object target_time, py::object recover_dt) {
    // The text "now" is kept as text and parsed by bar_loop for each day.
    py::object resume = py::reinterpret_borrow<py::object>(CVT_STR("now"));
    // Only the True singleton selects resumption, so a recover_dt of 1 falls to the last branch
    // and is parsed as a timestamp. With no recorded run, resumption starts from "now".
    if (recover_dt.ptr() == Py_True) {
        py::object last = cvt::get_attr(self, CVT_STR("last_run_dt"));
        if (!last.is_none())
            resume = cvt::steal(PyNumber_Add(last.ptr(), one_minute().ptr()));
    } else if (cvt::compare(recover_dt, CVT_STR("today"), Py_EQ)) {
        catch_up_today(self);
    } else if (recover_dt.ptr() != Py_False) {
        resume = timestamp(recover_dt);
    }
    // An empty target list, as every MINUTE entry has, runs every bar of the window instead.
    if (cvt::truthy(target_time))
        cvt::invoke_method(self, CVT_STR("run_target"), target_time, resume);
    else
        cvt::invoke_method(self, CVT_STR("run"), resume);
    // This returns only after the bar loop has ended, which normally happens once today's window
    // is done.
    return self;
}

// ---- the entry -----------------------------------------------------------------------------

py::object realtime_trade(py::object stock_market, py::object frequency, py::object dry_run,
                          py::object recover_dt, py::kwargs kwargs) {
    // An unknown market or frequency raises KeyError from the configuration lookup.
    py::object entry = cvt::steal(PyObject_GetItem(
        cvt::steal(PyObject_GetItem(cvt::global(CVT_STR("runtime_conf")).ptr(), stock_market.ptr()))
            .ptr(),
        frequency.ptr()));
    py::list items = cvt::steal(PySequence_List(entry.ptr()));
    // Each entry must hold exactly three items: the start offset, the end offset and the target
    // offsets.
    cvt::check_unpack(items.size(), 3);
    py::object start_time = timedelta(items[0]);
    py::object end_time = timedelta(items[1]);
    py::list target_time;
    py::object offsets = cvt::steal(PyObject_GetIter(items[2].ptr()));
    while (PyObject *text = PyIter_Next(offsets.ptr()))
        target_time.append(timedelta(cvt::steal(text)));
    if (PyErr_Occurred())
        throw py::error_already_set();
    py::object service_type = cvt::global(CVT_STR("RealtimeService"));
    py::dict arguments;
    arguments[CVT_STR("stock_market")] = stock_market;
    arguments[CVT_STR("frequency")] = frequency;
    arguments[CVT_STR("start_time")] = start_time;
    arguments[CVT_STR("end_time")] = end_time;
    for (auto item : kwargs) {
        // The four arguments derived here cannot also be passed by keyword. The TypeError mirrors
        // the one Python raises for a repeated keyword, naming RealtimeService's own __init__.
        if (PyDict_Contains(arguments.ptr(), item.first.ptr()) == 1)
            cvt::raise(PyExc_TypeError,
                       py::str("{}.{}() got multiple values for keyword argument '{}'")
                           .format(cvt::get_attr(service_type, CVT_STR("__module__")),
                                   cvt::get_attr(service_type, CVT_STR("__qualname__")), item.first)
                           .cast<std::string>());
        arguments[item.first] = item.second;
    }
    py::object service = cvt::call(service_type, py::tuple(), arguments);
    // A dry run returns the constructed service without starting it. The constructor has still
    // created the run directory and written signal_mode.
    if (cvt::truthy(dry_run))
        return service;
    return cvt::invoke_method(service, CVT_STR("start"), target_time, recover_dt);
}

py::object paths_module() { return cvt::global(CVT_STR("paths")); }

void runtime_init(py::object self, py::object user_id) {
    // The id is set on the User class of the paths module, so it holds for the whole process and
    // not just for this object.
    cvt::check_component(py::str(user_id), "user id");
    cvt::set_attr(cvt::get_attr(paths_module(), CVT_STR("User")), CVT_STR("user_id"), user_id);
}

// Enters the user's directory and puts the current directory on the module search path, so
// a strategy imports the helper modules its user keeps there.
void runtime_enter(py::object self) {
    // This relies on the user id set by __init__ having made get_user_path resolve to that user.
    cvt::invoke_method(os_module(), CVT_STR("chdir"),
                       cvt::invoke(cvt::get_attr(paths_module(), CVT_STR("get_user_path"))));
    py::object search_path = cvt::lookup(CVT_STR("sys"), CVT_STR("path"));
    // An empty entry in sys.path stands for the current directory. It is inserted at the front
    // only when absent, so entering repeatedly adds it once, and __exit__ leaves it in place.
    const int found = PySequence_Contains(search_path.ptr(), CVT_STR("").ptr());
    if (found < 0)
        throw py::error_already_set();
    if (!found)
        cvt::invoke_method(search_path, CVT_STR("insert"), py::int_(0), CVT_STR(""));
}

// Python passes the exception type, value and traceback after self, so the arguments are taken
// loosely and only self is required.
void runtime_exit(py::args args) {
    if (args.size() < 1)
        cvt::raise(PyExc_TypeError, "__exit__() missing 1 required positional argument: 'self'");
    cvt::invoke_method(os_module(), CVT_STR("chdir"),
                       cvt::get_attr(paths_module(), CVT_STR("WORK_DIR")));
}

py::list times(std::initializer_list<const char *> texts) {
    py::list out;
    for (const char *text : texts)
        out.append(text);
    return out;
}

// Builds [start, end, targets], the three items realtime_trade unpacks.
py::list session(const char *start, const char *end, py::list targets) {
    py::list entry;
    entry.append(start);
    entry.append(end);
    entry.append(targets);
    return entry;
}

// All offsets are texts that realtime_trade and catch_up_today turn into Timedelta. FUND has only
// a DAILY entry, so a MINUTE frequency there raises KeyError.
py::dict make_runtime_conf() {
    auto stock_daily = [] {
        return times({"04:00:00", "09:00:00", "09:01:00", "09:26:00", "09:30:00", "09:31:00",
                      "15:15:00", "15:30:00"});
    };
    auto futures_daily = [] {
        return times({"04:00:00", "08:30:00", "09:00:00", "09:01:00", "09:26:00", "09:30:00",
                      "09:31:00", "15:15:00", "15:30:00", "20:30:00", "21:01:00"});
    };
    py::dict conf;
    py::dict stock;
    stock[CVT_STR("DAILY")] = session("04:00:00", "15:30:00", stock_daily());
    stock[CVT_STR("MINUTE")] = session("04:00:00", "15:30:00", py::list());
    conf[CVT_STR("STOCK")] = stock;
    // Each market gets its own dicts, built on every pass, so changing the FUTURES entries does
    // not affect STKFUS.
    for (const char *market : {"FUTURES", "STKFUS"}) {
        py::dict futures;
        futures[CVT_STR("DAILY")] = session("04:00:00", "21:01:00", futures_daily());
        futures[CVT_STR("MINUTE")] = session("04:00:00", "21:01:00", py::list());
        conf[market] = futures;
    }
    py::dict fund;
    fund[CVT_STR("DAILY")] =
        session("09:00:00", "15:30:00", times({"09:00:00", "09:31:00", "15:15:00", "15:30:00"}));
    conf[CVT_STR("FUND")] = fund;
    return conf;
}

} // namespace

// Everything the helpers above fetch by name is bound here, and runtime_conf is built once at
// import.
CORVANE_MODULE(m) {
    m.doc() = "Live runs of a strategy, one engine run per bar.";
    cvt::bind_globals(m);
    m.attr(CVT_STR("os")) = py::module_::import("os");
    m.attr(CVT_STR("json")) = py::module_::import("json");
    m.attr(CVT_STR("time")) = py::module_::import("time");
    m.attr(CVT_STR("traceback")) = py::module_::import("traceback");
    m.attr(CVT_STR("pd")) = py::module_::import("pandas");
    m.attr(CVT_STR("main")) = py::module_::import("zmquant.main");
    m.attr(CVT_STR("basic_system_log")) =
        cvt::import_from("zmquant.utils.logger", "basic_system_log");
    m.attr(CVT_STR("paths")) = py::module_::import("corvane.mod.zelmo.utils.paths");
    m.attr(CVT_STR("get_user_id")) = cvt::import_from("corvane.mod.zelmo.utils.paths", "get_user_id");
    m.attr(CVT_STR("get_user_path")) =
        cvt::import_from("corvane.mod.zelmo.utils.paths", "get_user_path");
    m.attr(CVT_STR("read_committed")) = cvt::import_from("zmquant.live", "read_committed");
    m.attr(CVT_STR("QyPaper")) =
        cvt::import_from("corvane.mod.zelmo.modules.qycelery_utils.qypaper", "QyPaper");
    py::object simulate_service = cvt::import_from("corvane.mod.zelmo.simulate", "SimulateService");
    py::object statistics_mixin =
        cvt::import_from("corvane.mod.realtime.statistics", "StatisticsMixin");
    m.attr(CVT_STR("SimulateService")) = simulate_service;
    m.attr(CVT_STR("StatisticsMixin")) = statistics_mixin;
    m.attr(CVT_STR("runtime_conf")) = make_runtime_conf();

    cvt::ClassBuilder attrs(m, "JSONAttrs");
    attrs.def("__init__", &attrs_init, py::arg("self"), py::arg("path"));
    attrs.def_property_readonly("exists", &attrs_exists);
    attrs.def("read", &attrs_read, py::arg("self"));
    attrs.def("get", &attrs_get, py::arg("self"), py::arg("name"), py::arg("default") = py::none());
    attrs.def("__getitem__", &attrs_getitem, py::arg("self"), py::arg("name"));
    attrs.def("__setitem__", &attrs_setitem, py::arg("self"), py::arg("name"), py::arg("value"));
    attrs.finish();

    // RealtimeService takes SimulateService first and StatisticsMixin second as its bases, so
    // calcu_symbol_profit works on its get_tradelogs.
    cvt::ClassBuilder service(m, "RealtimeService", py::make_tuple(simulate_service, statistics_mixin));
    service.doc("只能当天运行，运行完指定时间就退出");
    service.def("__init__", &service_init, py::arg("self"), py::arg("stock_market"),
                py::arg("frequency"), py::arg("start_time"), py::arg("end_time"), py::arg("name"),
                py::arg("source_code"), py::arg("capital_base"), py::arg("benchmark"),
                py::arg("trade_api") = py::none(), py::arg("signal_mode") = true);
    service.def_property_readonly("persist_path", &persist_path);
    service.def_property_readonly("persist", &persist);
    service.def_property_readonly("last_run_dt", &last_run_dt);
    service.def("get_tradelogs", &get_tradelogs, py::arg("self"), py::arg("start_time") = py::none(),
                py::arg("end_time") = py::none());
    service.def("get_task_async", &get_task_async, py::arg("self"), py::arg("tick_dt"));
    service.def("run", &run, py::arg("self"), py::arg("recover_dt"));
    service.def("run_target", &run_target, py::arg("self"), py::arg("target_time"),
                py::arg("recover_dt"));
    service.def("run_one", &run_one, py::arg("self"), py::arg("dt"), py::arg("backtest"));
    service.def("start", &start, py::arg("self"), py::arg("target_time"),
                py::arg("recover_dt") = false);
    service.finish();

    cvt::def(m, "realtime_trade", &realtime_trade, py::arg("stock_market") = "STOCK",
             py::arg("frequency") = "DAILY", py::arg("dry_run") = false,
             py::arg("recover_dt") = false);

    cvt::ClassBuilder runtime(m, "RunTime");
    runtime.def("__init__", &runtime_init, py::arg("self"), py::arg("user_id"));
    runtime.def("__enter__", &runtime_enter, py::arg("self"));
    // __exit__ is bound without named parameters so it accepts the three exception arguments.
    runtime.def("__exit__", &runtime_exit);
    runtime.finish();
}
