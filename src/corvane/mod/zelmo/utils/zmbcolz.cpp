// The column store: the schema of its datasets and one locked bcolz container per symbol.
#include "cvc/folders.hpp"
#include "cvt/call.hpp"
#include "cvt/closing.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/entries.hpp"
#include "cvt/files.hpp"
#include "cvt/imports.hpp"
#include "cvt/threads.hpp"
#include "cvt/waits.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace py = pybind11;

namespace {

using cvt::global;

py::list names(std::initializer_list<const char *> items) {
    py::list out;
    for (const char *s : items)
        out.append(py::str(s));
    return out;
}

py::list concat(py::list a, std::initializer_list<const char *> tail) {
    py::list out;
    for (auto item : a)
        out.append(item);
    for (const char *s : tail)
        out.append(py::str(s));
    return out;
}

py::dict entry(py::list fields, const char *index = nullptr) {
    py::dict d;
    d[CVT_STR("fields")] = fields;
    if (index)
        d[CVT_STR("index")] = py::str(index);
    return d;
}

// A text dataset: `date` as float, then the given columns of one text type each.
py::dict text_entry(std::initializer_list<const char *> columns, const char *type) {
    py::list fields = names({"date"});
    py::list dtype;
    dtype.append(py::make_tuple("date", "float"));
    for (const char *c : columns) {
        fields.append(py::str(c));
        dtype.append(py::make_tuple(c, type));
    }
    py::dict d = entry(fields, "date");
    d[CVT_STR("dtype")] = dtype;
    return d;
}

py::dict name_config() {
    py::dict c;
    py::list daily_fund = names({"trade_date", "open", "high", "low", "close", "volume",
                                 "is_paused", "high_limit", "low_limit", "quote_rate",
                                 "turnover_rate", "amp_rate", "factor", "avg_price",
                                 "prev_close", "turnover"});
    c[CVT_STR("daily")] = entry(concat(daily_fund, {"is_st"}));
    c[CVT_STR("minute")] = entry(names({"trade_date", "open", "high", "low", "close", "volume",
                                        "turnover", "turnover_rate", "factor", "is_paused"}));
    c[CVT_STR("daily_fund")] = entry(daily_fund);
    c[CVT_STR("daily_futures")] =
        entry(names({"trade_date",     "open",          "high",           "low",
                     "close",          "high_limit",    "low_limit",      "volume",
                     "turnover",       "change",        "change1",        "quote_rate",
                     "open_interest",  "avg_price",     "settle",         "prev_settle",
                     "pos_change",     "amp_rate",      "prev_close",     "main_contract",
                     "buy_margin",     "sell_margin",   "flat_fee",       "float_fee",
                     "float_today",    "d1_buy_margin", "d1_sell_margin", "d2_buy_margin",
                     "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"}));
    c[CVT_STR("minute_futures")] =
        entry(names({"trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size",
                     "in_size", "deal_cnt", "open_interest"}));
    auto repo = [] {
        return names({"trade_date", "open", "high", "low", "close", "volume", "quote_rate",
                      "factor", "prev_close", "turnover"});
    };
    c[CVT_STR("daily_repo")] = entry(repo());
    c[CVT_STR("minute_repo")] = entry(repo());
    c[CVT_STR("daily_option")] =
        entry(names({"date", "prev_settle", "open", "high", "low", "close", "settle", "prev_close",
                     "change", "change1", "quote_rate", "volume", "turnover", "delta",
                     "implied_volatility", "exercise_amount"}),
              "date");
    c[CVT_STR("minute_option")] =
        entry(names({"trade_date", "prev_close", "open", "high", "low", "close", "avg_price",
                     "quote_rate", "quote", "volume", "volume_num", "turnover"}));
    c[CVT_STR("daily_metal")] =
        entry(names({"trade_date", "open", "high", "low", "close", "weighted_avg_price", "volume",
                     "turnover", "change", "change_rate"}));
    c[CVT_STR("minute_metal")] =
        entry(names({"trade_date", "open", "high", "low", "close", "volume", "turnover"}));
    auto forex = [] { return names({"trade_date", "open", "high", "low", "close"}); };
    c[CVT_STR("daily_forex")] = entry(forex());
    c[CVT_STR("minute_forex")] = entry(forex());
    c[CVT_STR("fund_net_value")] =
        entry(names({"date", "unit_net_value", "acc_net_value", "pre_net_value", "fund_unit_income",
                     "seven_day_annual_rate_return", "size"}),
              "date");
    c[CVT_STR("fund_ota_fee")] =
        entry(names({"date", "fee_type_code", "fee_mode_code", "exchange_code", "fee_order",
                     "value_downlimit", "value_uplimit", "holding_down_limit", "holding_up_limit",
                     "fee_rate", "fee_per"}),
              "date");
    c[CVT_STR("fund_ota_quota")] =
        entry(names({"date", "quota_obj", "quota_type", "sale_organ", "first_low_amount",
                     "append_low_amount", "include_fee", "first_low_share", "is_latest",
                     "append_low_share", "high_amount", "high_share", "exchange"}),
              "date");
    c[CVT_STR("fund_ota_status")] =
        entry(names({"date", "trade_type", "status_type", "charge_mode", "money"}), "date");
    c[CVT_STR("index_stocks")] = text_entry({"stock_symbols"}, "<U70000");
    c[CVT_STR("symbol_industry")] = text_entry(
        {"industryid1", "industryid2", "industryid3", "s_industryid1", "s_industryid2",
         "s_industryid3", "c_industryid", "c_industryid2", "ci_industryid1", "ci_industryid2",
         "ci_industryid3", "gi_industryid1", "gi_industryid2", "gi_industryid3", "gi_industryid4"},
        "<U21");
    c[CVT_STR("concept_stocks")] = text_entry({"stock_symbols"}, "<U20000");
    c[CVT_STR("industry_stocks")] = text_entry({"stock_symbols"}, "<U6000");
    c[CVT_STR("index_weight")] = text_entry({"symbol_weight"}, "<U65000");
    c[CVT_STR("mtss")] =
        entry(names({"date", "fin_value", "fin_buy_value", "fin_refund_value", "sec_value",
                     "sec_sell_value", "sec_refund_value", "fin_sec_value", "fin_margin", "cost"}),
              "date");
    c[CVT_STR("money_flow")] = entry(
        names({"date", "act_buy_xl", "pas_buy_xl", "act_buy_l", "pas_buy_l", "act_buy_m",
               "pas_buy_m", "act_sell_xl", "pas_sell_xl", "act_sell_l", "pas_sell_l", "act_sell_m",
               "pas_sell_m", "buy_l", "sell_l", "dde_l", "net_flow_rate", "l_net_value"}),
        "date");
    py::list tick = names({"trade_date", "prev_close", "open", "high", "low", "current",
                           "volume", "amount", "cjcs"});
    auto levels = [&](char side, int from, int to) {
        for (int i = from; i <= to; ++i)
            for (const char *kind : {"p", "v"})
                tick.append(py::str(std::string(1, side) + std::to_string(i) + "_" + kind));
    };
    levels('b', 1, 5);
    levels('a', 1, 5);
    levels('b', 6, 10);
    levels('a', 6, 10);
    for (const char *s : {"total_bid", "average_bid", "total_ask", "average_ask"})
        tick.append(py::str(s));
    c[CVT_STR("tick")] = entry(tick);
    return c;
}

bool plain_name(py::handle name);

// A name that would leave its directory, or that the file system cannot take: refused before
// any path is built.
void check_name(py::handle name, const char *what) {
    if (PyUnicode_Check(name.ptr()) && !plain_name(name))
        cvt::raise(PyExc_ValueError, std::string("invalid ") + what + " name: " +
                                         py::repr(name).cast<std::string>());
}

// Runs `work` while the lock is held; the lock is released on the way out, errors included,
// and its release never hides an error of the work.
py::object guarded(py::object lk, const std::function<py::object()> &work) {
    lk.attr(CVT_STR("__enter__"))();
    py::object result;
    try {
        try {
            result = work();
        } catch (py::error_already_set &) {
            throw;
        } catch (cvt::thread_exit &) {
            throw;
        } catch (...) {
            // A C++ error of the work leaves as the Python error it becomes, through __exit__.
            py::detail::try_translate_exceptions();
            throw py::error_already_set();
        }
    } catch (py::error_already_set &e) {
        py::object type = e.type(), value = e.value(), tb = e.trace();
        lk.attr(CVT_STR("__exit__"))(type, value ? value : py::none(), tb ? tb : py::none());
        throw;
    }
    lk.attr(CVT_STR("__exit__"))(py::none(), py::none(), py::none());
    return result;
}

// The append journal's folder inside a container: a name bcolz's ctable gives no column
// (only its `addcol` takes one, and such a container is only read).
const char *const JOURNAL = ".journal";

// ---- what bcolz trusts ------------------------------------------------------------------
// bcolz opens a container's files by name and believes what they say: a FIFO there blocks it
// for good, a link to a device is read without end, a chunk length or atom size of 0 divides
// by zero, and an object dtype over numeric chunks crashes the process once the container is
// freed. So before bcolz sees a container, every file it will open is checked to be a regular
// file (a link is refused, as in the journal) of bounded size, every directory a directory
// (a link to one elsewhere, another disk, is followed), and the metadata to hold values bcolz
// can live with. Where bcolz's own open raised a particular error for what is refused, the
// refusal is of that type too.

const long long MAX_META = 1LL << 20;  // sizes, the column names, a journal's manifest
const long long MAX_CHUNK = 1LL << 30; // one chunk, compressed or not
// The caller's attributes, which bcolz's writer does not bound and reads whole: no real
// container comes near, and a sparse file cannot have it read without end.
const long long MAX_WHOLE = 1LL << 30;
// bcolz writes the dtype first in the storage, then its default value, whose JSON text takes
// up to six characters a byte ("\u00ff"): a storage past 1 MiB is read only as far as that
// dtype can need, its first bytes telling which.
const size_t STORAGE_HEAD = 4096;
long long storage_bound(long long itemsize) {
    return std::min(MAX_WHOLE, std::max(MAX_META, 6 * itemsize + (64LL << 10)));
}

const char *const MISSING = "missing";
const char *const TOO_LARGE = "too large";

struct Problem {
    std::string path, why;    // `why` empty: nothing wrong
    PyObject *like = nullptr; // what bcolz raised for it, when not only ValueError
    int error = 0;            // its errno, for an OSError
    std::string filename;     // the file bcolz's error named, when not `path`
};

py::object fs_name(const std::string &path) {
    return cvt::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), path.size()));
}

// The OSError of `error` for `path`, as the system's call on it raises it.
[[noreturn]] void raise_os(int error, const std::string &path) {
    cvt::raise_os_error(PyExc_OSError, error, std::strerror(error), fs_name(path));
}

// The OSError subclass the system raises for `error` (PermissionError for EACCES, ...).
PyObject *os_error_for(int error) {
    py::object made = py::reinterpret_borrow<py::object>(PyExc_OSError)(error, "");
    return reinterpret_cast<PyObject *>(Py_TYPE(made.ptr()));
}

// What the system's open gave at `path`: bcolz's own open of it raised the OSError of that
// errno (its subclass is found when the refusal is made, with the GIL).
Problem os_problem(const std::string &path, const char *why, int error) {
    return {path, why, PyExc_OSError, error};
}

// A FIFO, device or socket where bcolz opens a file; bcolz's open of a directory there raised
// IsADirectoryError.
Problem not_regular(const std::string &path, mode_t mode) {
    if (S_ISDIR(mode))
        return {path, "not a regular file", PyExc_IsADirectoryError, EISDIR};
    return {path, "not a regular file"};
}

// ---- refusals -----------------------------------------------------------------------------
// A refusal is a RefusedContainerFile (a ValueError) and, where bcolz's own open raised
// another error for the same file, a subclass that is that error too; it reads as the
// refusing message. One subclass per error type, made when first needed; each refusal
// pickles as the error type, the message and what that type's constructor takes, so that it
// crosses to another process (a pool's worker) as it was.

py::dict refusal_types() { return py::reinterpret_borrow<py::dict>(CVT_ONCE(py::dict())); }

py::object refusal_type(py::handle like) {
    py::dict made = refusal_types();
    PyObject *found = PyDict_GetItemWithError(made.ptr(), like.ptr()); // borrowed: taken at once
    if (found)
        return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred())
        throw py::error_already_set();
    if (!PyType_Check(like.ptr()) || PyObject_IsSubclass(like.ptr(), PyExc_Exception) != 1)
        cvt::raise(PyExc_TypeError, "not an exception type: " + py::repr(like).cast<std::string>());
    py::object base = made[py::handle(PyExc_ValueError)]; // the module's own, put there at load
    py::dict body;
    body[CVT_STR("__module__")] = base.attr(CVT_STR("__module__"));
    body[CVT_STR("__slots__")] = py::tuple(); // no layout of its own: any error type mixes in
    body[CVT_STR("_like")] = like;
    py::handle metaclass(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object type = metaclass(py::str("RefusedContainerFile"), py::make_tuple(base, like), body);
    made[like] = type;
    return type;
}

// What the constructor of `like` takes to make an error like `source`, one carrying the
// refusing `message`; empty: the message alone.
py::tuple refusal_arguments(py::handle like, py::handle source, py::handle message) {
    auto is = [&](py::handle base) { return PyObject_IsSubclass(like.ptr(), base.ptr()) == 1; };
    auto field = [&](const char *name) { return source.attr(name); };
    if (is(global(CVT_STR("json")).attr(CVT_STR("JSONDecodeError"))))
        return py::make_tuple(message, field("doc"), field("pos"));
    if (is(PyExc_UnicodeDecodeError) || is(PyExc_UnicodeEncodeError))
        return py::make_tuple(field("encoding"), field("object"), field("start"), field("end"),
                              field("reason"));
    if (is(PyExc_UnicodeTranslateError))
        return py::make_tuple(field("object"), field("start"), field("end"), field("reason"));
    if (is(PyExc_OSError) && !field("errno").is_none())
        return py::make_tuple(field("errno"), field("strerror"), field("filename"));
    return py::tuple();
}

py::object make_refusal(py::handle like, py::handle message, py::tuple arguments) {
    py::object type = refusal_type(like);
    py::object error = arguments.empty() ? type(message)
                                         : cvt::steal(PyObject_Call(type.ptr(), arguments.ptr(),
                                                                    nullptr));
    // The refusal's own initialiser comes first and OSError's never runs: its fields are set
    // here, as callers read them (`e.errno == errno.ENOENT`, `e.filename`).
    if (arguments.size() == 3 && PyObject_IsSubclass(like.ptr(), PyExc_OSError) == 1) {
        error.attr(CVT_STR("errno")) = arguments[0];
        error.attr(CVT_STR("strerror")) = arguments[1];
        error.attr(CVT_STR("filename")) = arguments[2];
    }
    error.attr(CVT_STR("args")) = py::make_tuple(message);
    return error;
}

// The error type goes by its name, "module:qualname": pickle's protocols 0 to 2 would turn
// the class itself into its Python 2 name (FileNotFoundError into OSError).
py::object reduce_refusal(py::object self) {
    py::object like = self.attr(CVT_STR("_like"));
    py::tuple args = self.attr(CVT_STR("args"));
    py::object message = args.empty() ? py::str("") : py::object(args[0]);
    py::object state = self.attr(CVT_STR("__dict__"));
    py::str name(py::str(like.attr(CVT_STR("__module__"))) + py::str(":") +
                 py::str(like.attr(CVT_STR("__qualname__"))));
    return py::make_tuple(global(CVT_STR("_refusal")),
                          py::make_tuple(name, message, refusal_arguments(like, self, message)),
                          cvt::truthy(state) ? state : py::none());
}

// `source`: the error whose fields the refusal keeps (the JSON parser's document and
// position, the decoder's bytes), or none; an OSError's `filename` is `filename`, or `path`.
[[noreturn]] void refuse_file(const std::string &path, const std::string &why,
                              PyObject *like = nullptr, py::handle source = py::handle(),
                              int error = 0, const std::string &filename = "") {
    py::str message("refusing the column container file " +
                    py::repr(fs_name(path)).cast<std::string>() + ": " + why);
    py::handle kind = like ? like : PyExc_ValueError;
    py::tuple arguments;
    if (source)
        arguments = refusal_arguments(kind, source, message);
    else if (error)
        arguments = py::make_tuple(error, py::str(std::strerror(error)),
                                   fs_name(filename.empty() ? path : filename));
    py::object refusal = make_refusal(kind, message, arguments);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(refusal.ptr())), refusal.ptr());
    throw py::error_already_set();
}

// A missing file fails as bcolz's own open of it would; anything else is refused.
[[noreturn]] void refuse(const Problem &problem) {
    if (problem.why != MISSING)
        refuse_file(problem.path, problem.why,
                    problem.like == PyExc_OSError && problem.error ? os_error_for(problem.error)
                                                                   : problem.like,
                    py::handle(), problem.error, problem.filename);
    cvt::raise_os_error(PyExc_FileNotFoundError, ENOENT, "No such file or directory",
                        fs_name(problem.path));
}

// ---- the files ------------------------------------------------------------------------------

// `path` must be a directory, or a link to one anywhere (the files read in it are checked as
// any others). bcolz reports a `data` that is none as an OSError, the rest by the open of the
// file `opened` inside, which its error names: NotADirectoryError, FileNotFoundError through a
// link to nothing (a folder on a disk not mounted). A link loop fails at once. Without the
// GIL.
Problem check_directory(const std::string &path, bool data, const std::string &opened = "") {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return {};
        if (data)
            return {path, "not a directory", PyExc_OSError};
        return {path, "not a directory", PyExc_NotADirectoryError, ENOTDIR, opened};
    }
    const int error = errno;
    if (error == ENOENT && ::lstat(path.c_str(), &info) != 0)
        return {path, MISSING};
    if (data)
        return {path, error == ENOENT ? "a link to nothing" : "cannot be read", PyExc_OSError};
    if (error == ENOENT)
        return {path, "a link to nothing", PyExc_FileNotFoundError, ENOENT, opened};
    Problem problem =
        os_problem(path, error == ELOOP ? "a loop of links" : "cannot be read", error);
    problem.filename = opened;
    return problem;
}

// The whole regular file `path`, at most `limit` bytes, into `out`; `size`, when given, gets
// the file's size. Without the GIL.
Problem read_small(const std::string &path, long long limit, std::string &out,
                   long long *size = nullptr) {
    struct stat info;
    cvt::Opened found;
    int fd = cvt::open_regular_fd(path.c_str(), info, found);
    switch (found) {
    case cvt::Opened::file:
        break;
    case cvt::Opened::missing:
        return {path, MISSING};
    case cvt::Opened::link:
        return {path, "a link"};
    case cvt::Opened::special:
        return not_regular(path, info.st_mode);
    default:
        return os_problem(path, "cannot be read", errno);
    }
    if (size)
        *size = info.st_size;
    Problem problem;
    if (info.st_size > limit) {
        problem = {path, TOO_LARGE};
    } else {
        // Room for what fstat saw and one byte more, to notice a file that grew past `limit`.
        out.resize(static_cast<size_t>(info.st_size) + 1);
        size_t got = 0;
        while (got <= static_cast<size_t>(limit)) {
            if (got == out.size())
                out.resize(std::min<size_t>(2 * got, static_cast<size_t>(limit) + 1));
            ssize_t n = ::read(fd, &out[got], out.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                problem = os_problem(path, "cannot be read", errno);
                break;
            }
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        out.resize(got);
        if (problem.why.empty() && got > static_cast<size_t>(limit))
            problem = {path, TOO_LARGE};
    }
    ::close(fd);
    return problem;
}

// A file bcolz opens but this check does not read: regular, not a link, at most `limit`
// bytes; `too_large` is what bcolz's read of a larger one raised. Without the GIL.
Problem check_regular(const std::string &path, long long limit, PyObject *too_large = nullptr) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return {path, MISSING};
        return os_problem(path, "cannot be read", errno);
    }
    if (S_ISLNK(info.st_mode))
        return {path, "a link"};
    if (!S_ISREG(info.st_mode))
        return not_regular(path, info.st_mode);
    if (info.st_size > limit)
        return {path, TOO_LARGE, too_large};
    return {};
}

// The index of a chunk file name "__<n>.blp" as bcolz writes it, or -1.
long long chunk_index(const char *name) {
    size_t len = std::strlen(name);
    if (len < 7 || len > 24 || name[0] != '_' || name[1] != '_' ||
        std::strcmp(name + len - 4, ".blp") != 0)
        return -1;
    std::string digits(name + 2, len - 6);
    if (digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits.size() > 1 && digits[0] == '0'))
        return -1;
    return std::stoll(digits);
}

// At most `n` of the first bytes of `path` into `buffer`, no link followed: how many, or -1
// with errno set. Without the GIL.
ssize_t read_head(const std::string &path, void *buffer, size_t n) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t got;
    do
        got = ::pread(fd, buffer, n, 0);
    while (got < 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    errno = error;
    return got;
}

// One carray of a container: its directory and what was read of its files.
struct CarrayFiles {
    std::string name;              // the column, or empty for a carray container
    std::string dir, sizes, storage;
    long long storage_size = 0;    // when only the storage's first bytes were read
    std::vector<long long> chunks; // the indices of its chunk files
};

// Gathers and checks the files of the carray at `dir`, without the GIL.
Problem gather_carray(CarrayFiles &c, bool at_root) {
    const std::string meta = c.dir + "/meta", data = c.dir + "/data";
    if (!at_root) // the container itself was checked already
        if (Problem p = check_directory(c.dir, false, meta + "/sizes"); !p.why.empty())
            return p;
    if (Problem p = check_directory(meta, false, meta + "/sizes"); !p.why.empty())
        return p;
    if (Problem p = check_directory(data, true); !p.why.empty())
        return p;
    if (Problem p = read_small(meta + "/sizes", MAX_META, c.sizes); !p.why.empty())
        return p;
    const std::string storage = meta + "/storage";
    long long size = 0;
    if (Problem p = read_small(storage, MAX_META, c.storage, &size); p.why == TOO_LARGE) {
        c.storage_size = size;
        // Only its first bytes, which name the dtype (the file was found regular above).
        c.storage.resize(STORAGE_HEAD);
        const ssize_t n = read_head(storage, &c.storage[0], STORAGE_HEAD);
        if (n < 0)
            return os_problem(storage, "cannot be read", errno);
        c.storage.resize(static_cast<size_t>(n));
    } else if (!p.why.empty()) {
        return p;
    }
    // bcolz turns any failure to read its attributes into an OSError.
    if (Problem p = check_regular(c.dir + "/__attrs__", MAX_WHOLE, PyExc_OSError); !p.why.empty())
        return p;
    DIR *listing = ::opendir(data.c_str());
    if (!listing)
        return {data, "cannot be read", PyExc_OSError};
    Problem problem;
    while (struct dirent *entry = ::readdir(listing)) {
        long long i = chunk_index(entry->d_name);
        if (i < 0)
            continue;
        struct stat info;
        const std::string path = data + "/" + entry->d_name;
        if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            problem = os_problem(path, "cannot be read", errno);
            break;
        }
        if (S_ISLNK(info.st_mode) || !S_ISREG(info.st_mode)) {
            problem = S_ISLNK(info.st_mode) ? Problem{path, "a link"}
                                            : not_regular(path, info.st_mode);
            break;
        }
        if (info.st_size > MAX_CHUNK) {
            problem = {path, TOO_LARGE};
            break;
        }
        c.chunks.push_back(i);
    }
    ::closedir(listing);
    return problem;
}

// The first place from `i` on in `text` that is no JSON blank.
size_t skip_blanks(const std::string &text, size_t i) {
    while (i < text.size() && text[i] && std::strchr(" \t\n\r", text[i]))
        ++i;
    return i;
}

// Parsed as bcolz reads it, ASCII text, or refused as what failed (UnicodeDecodeError,
// json.JSONDecodeError), keeping what the decoder and parser found.
// json.loads of the ASCII `decoded` (bytes `text`) without its Python layers, which cost more
// than the parse of a small file: json's own scanner, the same values and the same errors.
py::object json_loads(const std::string &text, py::handle decoded) {
    py::handle json = global(CVT_STR("json"));
    py::handle scan = CVT_ONCE(json.attr(CVT_STR("JSONDecoder"))().attr(CVT_STR("scan_once")));
    auto fail = [&](const char *what, py::handle pos) {
        py::object error = json.attr(CVT_STR("JSONDecodeError"))(what, decoded, pos);
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    };
    py::tuple found;
    try {
        found = scan(decoded, skip_blanks(text, 0));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_StopIteration))
            throw;
        fail("Expecting value", e.value().attr(CVT_STR("value")));
    }
    const size_t end = skip_blanks(text, cvt::to_integer<size_t>(found[1]));
    if (end != text.size())
        fail("Extra data", py::int_(end));
    return found[0];
}

py::object parse_json(const std::string &path, const std::string &text) {
    py::object error;
    try {
        py::object decoded =
            cvt::steal(PyUnicode_DecodeASCII(text.data(), static_cast<Py_ssize_t>(text.size()),
                                             nullptr));
        return json_loads(text, decoded);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError))
            throw;
        error = e.value();
    }
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()));
    const bool text_error = PyObject_IsSubclass(type, PyExc_UnicodeError) == 1;
    refuse_file(path, text_error ? "not ASCII text" : "not JSON", type, error);
}

py::object json_field(const std::string &path, py::handle doc, const char *key) {
    if (!PyDict_Check(doc.ptr()))
        refuse_file(path, "not a JSON object", PyExc_TypeError);
    PyObject *value = PyDict_GetItemString(doc.ptr(), key); // borrowed: taken at once
    if (!value)
        refuse_file(path, std::string("no \"") + key + "\"", PyExc_KeyError);
    return py::reinterpret_borrow<py::object>(value);
}

// A count bcolz keeps in a C integer, in [lo, hi]; out of range: a plain refusal, past what
// a C integer holds (2**63) or infinite: `too_big`, what bcolz's conversion raised. A float
// is taken when `whole_floats` and it is whole (bcolz reads a row count of 3000.0 as 3000),
// anything else but an integer is refused as `not_integer`; NaN is no number.
long long json_count(const std::string &path, py::handle value, const char *what, long long lo,
                     long long hi, bool whole_floats, PyObject *not_integer, PyObject *too_big) {
    const long double ceiling = 9223372036854775808.0L; // 2**63
    auto out_of_range = [&](bool overflow) {
        refuse_file(path, std::string(what) + " out of range: " +
                              py::repr(value).cast<std::string>(),
                    overflow ? too_big : nullptr);
    };
    if (PyFloat_CheckExact(value.ptr())) {
        const double d = PyFloat_AS_DOUBLE(value.ptr());
        if (std::isinf(d))
            out_of_range(true);
        if (std::isnan(d))
            out_of_range(false);
        if (!whole_floats || d != std::floor(d))
            refuse_file(path, std::string(what) + " not a whole number: " +
                                  py::repr(value).cast<std::string>(),
                        not_integer);
        if (std::fabs(static_cast<long double>(d)) >= ceiling)
            out_of_range(true);
        if (d < static_cast<double>(lo) || d > static_cast<double>(hi))
            out_of_range(false);
        return static_cast<long long>(d);
    }
    if (!PyLong_CheckExact(value.ptr()))
        refuse_file(path, std::string(what) + " not a number: " +
                              py::repr(value).cast<std::string>(),
                    not_integer);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0)
        out_of_range(true);
    if (n < lo || n > hi)
        out_of_range(false);
    return n;
}

// The item size of the dtype a storage's first bytes name, as bcolz writes them
// ({"dtype": "<text>", ...), or -1.
long long head_itemsize(const std::string &head) {
    auto skip = [&](size_t i) { return skip_blanks(head, i); };
    size_t i = skip(0);
    if (i >= head.size() || head[i] != '{')
        return -1;
    i = skip(i + 1);
    if (head.compare(i, 7, "\"dtype\"") != 0)
        return -1;
    i = skip(i + 7);
    if (i >= head.size() || head[i] != ':')
        return -1;
    i = skip(i + 1);
    if (i >= head.size() || head[i] != '"')
        return -1;
    try {
        py::object text =
            cvt::steal(PyUnicode_DecodeASCII(head.data(), static_cast<Py_ssize_t>(head.size()),
                                             nullptr));
        py::tuple found = global(CVT_STR("json"))
                              .attr(CVT_STR("decoder"))
                              .attr(CVT_STR("scanstring"))(text, i + 1);
        py::object dtype = global(CVT_STR("np")).attr(CVT_STR("dtype"))(found[0]);
        return cvt::to_integer<long long>(dtype.attr(CVT_STR("itemsize")));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        return -1;
    }
}

// A chunk file starts with bloscpack's header and blosc's: the size of the items the chunk
// was written as, and its bytes uncompressed.
struct ChunkHead {
    bool read = false; // a chunk too short for its headers bcolz reports itself
    unsigned typesize = 0;
    unsigned long nbytes = 0;
};

ChunkHead chunk_head(const std::string &dir, long long i) {
    const std::string path = dir + "/data/__" + std::to_string(i) + ".blp";
    unsigned char head[32];
    ssize_t n;
    {
        cvt::ReleaseGil nogil;
        n = read_head(path, head, sizeof head);
    }
    if (n != static_cast<ssize_t>(sizeof head))
        return {};
    const unsigned char *blosc = head + 16;
    return {true, blosc[3],
            blosc[4] | blosc[5] << 8 | blosc[6] << 16 | static_cast<unsigned long>(blosc[7]) << 24};
}

// What the check learnt of one carray.
struct Checked {
    std::string name, dir, sizes;
    long long rows = 0, chunklen = 1;
    std::vector<long long> chunks;
};

// bcolz's conversion of a JSON value to a C integer of [lo, hi] (Cython's: an integer, or a
// float cut to one): the value, or the type of the error it raised.
struct CInteger {
    long long value = 0;
    PyObject *error = nullptr;
};

CInteger c_integer(py::handle v, long long lo, long long hi) {
    if (PyFloat_Check(v.ptr())) {
        const double d = PyFloat_AS_DOUBLE(v.ptr());
        if (std::isnan(d))
            return {0, PyExc_ValueError};
        const long double cut = std::trunc(static_cast<long double>(d));
        if (std::isinf(d) || cut < lo || cut > hi)
            return {0, PyExc_OverflowError};
        return {static_cast<long long>(cut)};
    }
    if (!PyLong_Check(v.ptr()))
        return {0, PyExc_TypeError};
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow != 0 || n < lo || n > hi)
        return {0, PyExc_OverflowError};
    return {n};
}

// `call()`, or the file refused as what it raised (numpy's or bcolz's own checks), saying
// `what()` (made only then: a repr costs).
py::object or_refuse(const std::string &path, const std::function<std::string()> &what,
                     const std::function<py::object()> &call) {
    py::object raised;
    try {
        return call();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        raised = e.value();
    }
    refuse_file(path, what(), reinterpret_cast<PyObject *>(Py_TYPE(raised.ptr())), raised);
}

// Compression parameters as bcolz writes them, which its `cparams` class takes without a
// word: a compression level and a quantizer of 0 or more, no shuffle or the byte shuffle, a
// compressor of this build. Told without the class, which costs about 15 us a carray.
bool plain_cparams(py::handle cparams) {
    if (!PyDict_CheckExact(cparams.ptr()))
        return false;
    auto count = [](PyObject *v, long long hi) {
        int overflow = 0;
        if (!PyLong_CheckExact(v))
            return false;
        const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        return overflow == 0 && n >= 0 && n <= hi;
    };
    py::handle names = CVT_ONCE(
        py::tuple(global(CVT_STR("bcolz")).attr(CVT_STR("blosc_compressor_list"))()));
    // Borrowed: nothing below runs Python code.
    PyObject *clevel = PyDict_GetItemString(cparams.ptr(), "clevel");
    PyObject *shuffle = PyDict_GetItemString(cparams.ptr(), "shuffle");
    PyObject *cname = PyDict_GetItemString(cparams.ptr(), "cname");
    PyObject *quantize = PyDict_GetItemString(cparams.ptr(), "quantize");
    if (!clevel || !shuffle || !count(clevel, LLONG_MAX) || !count(shuffle, 1))
        return false;
    if (quantize && quantize != Py_None && !count(quantize, LLONG_MAX))
        return false;
    if (!cname || cname == Py_None)
        return true;
    for (py::handle name : names)
        if (PyUnicode_CheckExact(cname) && PyUnicode_Compare(cname, name.ptr()) == 0)
            return true;
    return false;
}

// What bcolz makes of the compression parameters before it opens a carray: its lookups and
// its `cparams` class, whose errors come before any of the carray's.
void check_cparams(const std::string &path, py::handle cparams) {
    if (plain_cparams(cparams))
        return;
    or_refuse(
        path, [&] { return "cparams unusable: " + py::repr(cparams).cast<std::string>(); },
        [&] {
            py::object none = py::none();
            auto get = [&](const char *key, bool optional) {
                const int has =
                    optional ? PySequence_Contains(cparams.ptr(), py::str(key).ptr()) : 1;
                if (has < 0)
                    throw py::error_already_set();
                return has ? py::object(
                                 py::reinterpret_borrow<py::object>(cparams)[py::str(key)])
                           : none;
            };
            py::object cname = get("cname", true), quantize = get("quantize", true);
            py::object clevel = get("clevel", false), shuffle = get("shuffle", false);
            return global(CVT_STR("bcolz"))
                .attr(CVT_STR("cparams"))(
                    py::arg("clevel") = clevel, py::arg("shuffle") = shuffle,
                    py::arg("cname") = cname.is_none() ? py::str("blosclz") : cname,
                    py::arg("quantize") = quantize);
        });
}

// What bcolz's opening of a carray made of its metadata.
struct Opened {
    const CarrayFiles *files;
    std::string sizes_path, storage_path;
    py::object text, dtype, row_dtype, shape, first;
    long long atom = 0, chunklen = 0, rows = 0;
    bool objects = false;
};

std::string shown(py::handle v) { return py::repr(v).cast<std::string>(); }

[[noreturn]] void missing_chunk(const Opened &o, long long i) {
    refuse_file(o.sizes_path, "counts " + std::to_string(o.rows) +
                                  " rows, but the chunk file data/__" + std::to_string(i) +
                                  ".blp is missing");
}

// The checks follow bcolz's own opening, then its reading, so that where bcolz raises an
// error before it would come to harm, the refusal is of that error's type. This is the
// opening of a carray whose files `gather_carray` read.
Opened open_carray(const CarrayFiles &c) {
    const std::string sizes_path = c.dir + "/meta/sizes", storage_path = c.dir + "/meta/storage";
    std::string storage_text = c.storage;
    py::object sizes = parse_json(sizes_path, c.sizes);
    py::object shape = json_field(sizes_path, sizes, "shape");
    json_field(sizes_path, sizes, "nbytes"); // needed, never used
    py::object cbytes = json_field(sizes_path, sizes, "cbytes");

    if (c.storage_size) { // only its first bytes were read
        const long long item = head_itemsize(c.storage);
        if (item < 0 || c.storage_size > storage_bound(item))
            refuse_file(storage_path, TOO_LARGE);
        Problem problem;
        {
            cvt::ReleaseGil nogil;
            problem = read_small(storage_path, storage_bound(item), storage_text);
        }
        if (!problem.why.empty())
            refuse(problem);
    }
    py::object storage = parse_json(storage_path, storage_text);
    py::object text = json_field(storage_path, storage, "dtype");
    py::object np = global(CVT_STR("np"));
    py::object dtype = or_refuse(storage_path, [&] { return "dtype " + shown(text) + " unknown"; },
                                 [&] { return np.attr(CVT_STR("dtype"))(text); });
    py::object chunklen_value = json_field(storage_path, storage, "chunklen");
    check_cparams(storage_path, json_field(storage_path, storage, "cparams"));
    py::object expected = json_field(storage_path, storage, "expectedlen");
    json_field(storage_path, storage, "dflt");

    // Opening: a shape of more than one dimension makes rows of the dtype's base.
    if (PyList_Check(shape.ptr()))
        shape = py::tuple(shape);
    const Py_ssize_t dims = PyObject_Length(shape.ptr());
    if (dims < 0) {
        PyErr_Clear();
        refuse_file(sizes_path, "shape not a list: " + shown(shape), PyExc_TypeError);
    }
    py::object row_dtype = dtype;
    if (dims != 1)
        row_dtype = or_refuse(
            sizes_path, [&] { return "shape " + shown(shape) + " unusable"; },
            [&] {
                py::object rest =
                    shape[cvt::steal(PySlice_New(py::int_(1).ptr(), Py_None, Py_None))];
                return np.attr(CVT_STR("dtype"))(
                    py::make_tuple(dtype.attr(CVT_STR("base")), rest));
            });
    const long long atom = cvt::to_integer<long long>(row_dtype.attr(CVT_STR("itemsize")));
    const CInteger chunklen = c_integer(chunklen_value, INT_MIN, INT_MAX);
    if (chunklen.error)
        refuse_file(storage_path, "chunklen not an integer: " + shown(chunklen_value),
                    chunklen.error);
    // bcolz keeps a chunk's bytes in a C int.
    if (atom && (chunklen.value > INT_MAX / atom || chunklen.value < INT_MIN / atom))
        refuse_file(storage_path, "chunks too large", PyExc_OverflowError);
    if (const CInteger e = c_integer(expected, LLONG_MIN, LLONG_MAX); e.error)
        refuse_file(storage_path, "expectedlen not an integer: " + shown(expected), e.error);
    // Its buffer for the last chunk: numpy takes an integer only, and not a negative one.
    if (!PyLong_CheckExact(chunklen_value.ptr()))
        refuse_file(storage_path, "chunklen not a whole number: " + shown(chunklen_value),
                    PyExc_TypeError);
    if (chunklen.value < 0)
        refuse_file(storage_path, "chunklen out of range: " + shown(chunklen_value));
    if (chunklen.value > MAX_CHUNK / std::max(atom, 1LL) || atom > MAX_CHUNK)
        refuse_file(storage_path, "chunks too large");

    // The row count, and the partial last chunk, read at once (bcolz divides by the chunk
    // length first; objects it counts one a chunk).
    py::object first = or_refuse(sizes_path,
                                 [&] { return "shape " + shown(shape) + " holds no row count"; },
                                 [&] { return py::object(shape[py::int_(0)]); });
    const CInteger rows = c_integer(first, LLONG_MIN, LLONG_MAX);
    if (rows.error)
        refuse_file(sizes_path, "row count not an integer: " + shown(first), rows.error);
    const bool objects = std::string(py::str(row_dtype.attr(CVT_STR("char")))) == "O";
    const Opened opened{&c,   sizes_path,  storage_path, text,          dtype,  row_dtype,
                        shape, first,      atom,         chunklen.value, rows.value, objects};
    if (!objects) {
        if (chunklen.value == 0)
            refuse_file(storage_path, "chunklen out of range: 0");
        const long long last = rows.value / chunklen.value;
        if (rows.value % chunklen.value * atom != 0) { // the leftover's bytes
            if (std::find(c.chunks.begin(), c.chunks.end(), last) == c.chunks.end())
                missing_chunk(opened, last);
            // blosc will not write more than a chunk's bytes into its buffer.
            const ChunkHead head = chunk_head(c.dir, last);
            if (head.read && head.nbytes > static_cast<unsigned long>(chunklen.value * atom))
                refuse_file(sizes_path, "the chunk file data/__" + std::to_string(last) +
                                            ".blp holds more than a chunk of these rows",
                            PyExc_RuntimeError);
        }
    }
    if (const CInteger n = c_integer(cbytes, LLONG_MIN, LLONG_MAX); n.error)
        refuse_file(sizes_path, "cbytes not an integer: " + shown(cbytes), n.error);
    return opened;
}

// The reading of the first `read` rows of an opened carray (a ctable reads as many rows of
// each column as its first has): what bcolz would read wrongly, or crash on. Answers the
// carray's rows and chunk length.
Checked read_carray(const Opened &o, long long read) {
    const CarrayFiles &c = *o.files;
    const std::string &sizes_path = o.sizes_path, &storage_path = o.storage_path;
    const py::object &text = o.text, &dtype = o.dtype, &row_dtype = o.row_dtype;
    const py::object &shape = o.shape, &first = o.first;
    const long long atom = o.atom, chunklen = o.chunklen, rows = o.rows;
    const bool objects = o.objects;
    // bcolz would unpickle what the chunks hold: where it does not crash on numbers, pickle
    // refuses them.
    if (cvt::truthy(dtype.attr(CVT_STR("hasobject"))))
        refuse_file(storage_path, "dtype " + shown(text) + " holds Python objects",
                    py::module_::import("pickle").attr(CVT_STR("UnpicklingError")).ptr());
    const long long itemsize = cvt::to_integer<long long>(dtype.attr(CVT_STR("itemsize")));
    // A dimension of 0, or items of none, would have bcolz divide by zero.
    if (itemsize < 1)
        refuse_file(storage_path, "dtype " + shown(text) + " not one a column can hold");
    if (atom < 1)
        refuse_file(sizes_path, "rows of no bytes: " + shown(shape));
    // bcolz's byte count of the rows would wrap around: it would read none of them.
    if (rows < 0 || rows > LLONG_MAX / atom)
        refuse_file(sizes_path, "row count out of range: " + shown(first));

    // Every chunk the rows need must be there: bcolz sizes what it reads by the row count.
    // Needing chunks 0 to n - 1 takes n chunk files, so larger indices need no slot.
    read = std::min(read, rows);
    const long long needed = read / chunklen + (read % chunklen != 0);
    std::vector<bool> present(std::min<size_t>(static_cast<size_t>(needed), c.chunks.size()));
    for (long long i : c.chunks)
        if (static_cast<size_t>(i) < present.size())
            present[static_cast<size_t>(i)] = true;
    long long gap = 0; // the first one missing, or `needed`
    while (gap < needed && static_cast<size_t>(gap) < present.size() &&
           present[static_cast<size_t>(gap)])
        ++gap;

    // bcolz reads the full chunks before it as items of its rows' blosc size, and blosc writes
    // them at the size the chunk was written with: a larger one overruns bcolz's buffer on a
    // read of part of a chunk, a smaller one leaves it partly unwritten. Where it does not
    // overrun, bcolz's own read of such a chunk fails in blosc, as it does for a chunk of
    // fewer bytes than its rows need: bcolz writes all but the last of them whole, so the
    // first and the last are looked at. Other items of over 255 bytes bcolz refuses.
    py::object base = row_dtype.attr(CVT_STR("base"));
    const std::string base_kind = py::str(base.attr(CVT_STR("kind")));
    const long long base_size = cvt::to_integer<long long>(base.attr(CVT_STR("itemsize")));
    const long long blosc_item = base_kind == "S"                       ? 1
                                 : base_kind == "U"                     ? 4
                                 : base_kind == "V" && base_size > 255 ? 1
                                                                        : base_size;
    const long long whole = std::min(gap, read / chunklen);
    for (long long i : {0LL, whole > 1 ? whole - 1 : -1LL}) {
        if (objects || i >= whole || i < 0 || blosc_item > 255)
            break;
        const ChunkHead head = chunk_head(c.dir, i);
        if (head.read && head.typesize != blosc_item)
            refuse_file(storage_path, "dtype " + shown(text) +
                                          " not the one its chunks were written with (items of " +
                                          std::to_string(head.typesize) + " bytes)",
                        PyExc_RuntimeError);
        if (head.read && head.nbytes < static_cast<unsigned long>(chunklen * atom))
            refuse_file(sizes_path, "the chunk file data/__" + std::to_string(i) +
                                        ".blp holds less than a chunk of these rows",
                        PyExc_RuntimeError);
    }
    if (gap < needed)
        missing_chunk(o, gap);

    // Read as bcolz reads them, but not what it was written as.
    json_count(sizes_path, first, "row count", 0, 1LL << 62, true, PyExc_TypeError,
               PyExc_OverflowError);
    std::string kind = py::str(dtype.attr(CVT_STR("kind")));
    // Raw bytes ("V8") are a column too; fields are not (bcolz never writes a dtype text numpy
    // reads back as fields).
    if (kind == "V" && !dtype.attr(CVT_STR("names")).is_none())
        kind.clear();
    if (kind.size() != 1 || std::string("biufcSUMmV").find(kind) == std::string::npos ||
        !dtype.attr(CVT_STR("subdtype")).is_none())
        refuse_file(storage_path, "dtype " + shown(text) + " not one a column can hold");
    return {c.name, c.dir, c.sizes, rows, chunklen, c.chunks};
}

// A column name of a ctable, or a symbol: one plain entry of its folder.
bool plain_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        return false;
    // As the file system names it: bcolz makes a folder of any name os.fsencode takes.
    PyObject *encoded = PyUnicode_EncodeFSDefault(name.ptr());
    if (!encoded) {
        PyErr_Clear();
        return false;
    }
    py::object held = cvt::steal(encoded);
    std::string s(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    // Linux has no other separator, nor a drive.
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\0') == std::string::npos;
}

std::string fs_path(py::handle path) {
    std::string root = py::bytes(global(CVT_STR("os")).attr(CVT_STR("fsencode"))(path));
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

// Refuses, with a ValueError naming the file, a container whose files bcolz would trust to
// the process's harm; nothing is read but metadata and directory listings, nothing changed.
// A path with nothing there is left to bcolz to report (no carrays then). Answers what it
// learnt of each carray.
std::vector<Checked> check_container(py::handle rootdir) {
    const std::string root = fs_path(rootdir);
    struct stat info;
    std::string roots;
    bool table = false, folder = false;
    Problem problem;
    {
        cvt::ReleaseGil nogil;
        folder = ::stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        if (folder) {
            const std::string names = root + "/__rootdirs__";
            table = ::lstat(names.c_str(), &info) == 0;
            if (table)
                problem = read_small(names, MAX_META, roots);
            else if (errno != ENOENT)
                problem = os_problem(names, "cannot be read", errno);
        }
    }
    if (!folder)
        return {}; // no directory there: bcolz says what
    if (!problem.why.empty())
        refuse(problem);

    std::deque<CarrayFiles> parts; // stays where it is as more come
    std::string names_file, unusable;  // a column name leaving the container, bcolz opens
    std::vector<Opened> opened;
    std::vector<Checked> checked;
    // Gathers and opens one carray, the container itself when it has no name.
    auto open_part = [&](const std::string &name, const std::string &dir) {
        CarrayFiles part;
        part.name = name;
        part.dir = dir;
        parts.push_back(std::move(part));
        {
            cvt::ReleaseGil nogil;
            problem = gather_carray(parts.back(), name.empty());
        }
        if (!problem.why.empty())
            refuse(problem);
        opened.push_back(open_carray(parts.back()));
    };
    if (table) {
        const std::string names_path = root + "/__rootdirs__";
        py::object names = json_field(names_path, parse_json(names_path, roots), "names");
        // bcolz takes the text of each item it iterates: a list's, a text's letters, an
        // object's keys.
        if (!PyList_Check(names.ptr()) && !PyUnicode_Check(names.ptr()) &&
            !PyDict_Check(names.ptr()))
            refuse_file(names_path, "names not a list of columns", PyExc_TypeError);
        if (PyObject_Length(names.ptr()) == 0)
            refuse_file(names_path, "names not a list of columns", PyExc_IndexError);
        names_file = names_path;
        if (Problem p = check_regular(root + "/__attrs__", MAX_WHOLE, PyExc_OSError);
            !p.why.empty())
            refuse(p);
        // One column after the other, as bcolz opens them.
        for (py::handle item : names) {
            py::str name(item);
            auto unusable_name = [&] {
                return "column name " + py::repr(name).cast<std::string>() + " not usable";
            };
            py::bytes encoded = or_refuse(names_path, unusable_name, [&] {
                return global(CVT_STR("os")).attr(CVT_STR("fsencode"))(name);
            });
            const std::string column = encoded;
            if (!plain_name(name)) {
                // Refused as what bcolz's open of that column's sizes raised, where it failed;
                // where bcolz would open it, once bcolz would have read the others.
                struct stat info;
                if (column.find('\0') != std::string::npos)
                    refuse_file(names_path, unusable_name());
                const std::string sizes = root + "/" + column + "/meta/sizes";
                if (::stat(sizes.c_str(), &info) != 0) {
                    const int error = errno;
                    refuse_file(names_path, unusable_name(), os_error_for(error), py::handle(),
                                error, sizes);
                }
                if (unusable.empty())
                    unusable = unusable_name();
            }
            open_part(column, root + "/" + column);
        }
    } else {
        open_part("", root);
    }
    // bcolz opens every column, then reads as many rows of each as the first has.
    for (const Opened &part : opened)
        checked.push_back(read_carray(part, opened.front().rows));
    if (!unusable.empty())
        refuse_file(names_file, unusable);
    for (const Checked &part : checked)
        if (part.rows != checked.front().rows)
            refuse_file(part.dir + "/meta/sizes", "its column's length differs from the first's");
    return checked;
}

// ---- the append journal -----------------------------------------------------------------
// An append rewrites the container's sizes and its last, partial chunk and adds chunk files.
// Before it starts, those are copied into the journal ".journal/live" inside the container
// (a name bcolz's ctable gives no column), with where its folders lay; the journal goes when
// the append is done. The generation ".journal/gen" is odd from when the journal is whole
// until the append's last write, even otherwise: a reader that found it even, and unchanged
// after its read, read no append's work, with or without a lock (a seqlock). An odd
// generation left by a killed writer is rolled back only under the exclusive lock, that is
// once that writer is surely gone; an even one with a journal means the append was done (or
// never began). Journals of earlier layouts ("__journal__" inside a container,
// "<container>.journal" beside it) are taken over and rolled back.

py::object os_path() { return global(CVT_STR("os")).attr(CVT_STR("path")); }
py::object join(py::handle a, py::handle b) { return os_path().attr(CVT_STR("join"))(a, b); }
py::object join(py::handle a, const char *b) { return join(a, py::str(b)); }
bool lexists(py::handle p) { return cvt::truthy(os_path().attr(CVT_STR("lexists"))(p)); }
bool is_link(py::handle p) { return cvt::truthy(os_path().attr(CVT_STR("islink"))(p)); }
bool is_dir(py::handle p) { return cvt::truthy(os_path().attr(CVT_STR("isdir"))(p)); }
py::object realpath(py::handle p) { return os_path().attr(CVT_STR("realpath"))(p); }

// Whether the resolved path `real` lies below `real_root` (not at it).
bool below(py::handle real, py::handle real_root) {
    return cvt::truthy(real.attr(CVT_STR("startswith"))(
        py::str(real_root) + py::str(global(CVT_STR("os")).attr(CVT_STR("sep")))));
}

// Whether the resolved path `real` is `real_root` or lies inside it.
bool inside(py::handle real, py::handle real_root) {
    return real.equal(real_root) || below(real, real_root);
}

// At most `limit` bytes of the regular file `path` (a link, FIFO or device is refused).
py::bytes read_bounded(py::handle path, long long limit) {
    py::object f = cvt::open_regular(path);
    if (f.is_none())
        cvt::raise_os_error(PyExc_FileNotFoundError, ENOENT, "No such regular file", path);
    py::object data;
    cvt::close_on_error(f, [&] { data = f.attr(CVT_STR("read"))(limit + 1); });
    f.attr(CVT_STR("close"))();
    if (PyObject_Length(data.ptr()) > limit)
        cvt::raise(PyExc_ValueError, "file too large: " + py::repr(path).cast<std::string>());
    return data;
}

py::object read_json(py::handle path, long long limit = MAX_META) {
    return global(CVT_STR("json")).attr(CVT_STR("loads"))(read_bounded(path, limit));
}

// `work()`, whose OSError names `path` where it names no file (a write that filled the disk).
void naming(py::handle path, const std::function<void()> &work) {
    try {
        work();
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_OSError) && e.value().attr(CVT_STR("filename")).is_none())
            e.value().attr(CVT_STR("filename")) = path;
        throw;
    }
}

// `data` written to `path` opened with `mode` ("wb" for bytes, "w" for text).
void write_file(py::handle path, py::handle data, const char *mode) {
    py::object f = py::module_::import("builtins").attr(CVT_STR("open"))(path, mode);
    naming(path, [&] {
        cvt::close_on_error(f, [&] { f.attr(CVT_STR("write"))(data); });
        f.attr(CVT_STR("close"))();
    });
}

// Removes what is at `path`: a folder's tree, anything else (a link included) itself. In
// system calls without the interpreter: no signal handler runs while a descriptor of it is
// open, to keep it or close it twice.
void remove_entry(const std::string &path) {
    std::string failed;
    int error;
    {
        cvt::ReleaseGil nogil;
        error = cvc::remove_tree(path, failed);
    }
    if (error != 0)
        raise_os(error, failed);
}

void remove_entry(py::handle path) { remove_entry(fs_path(path)); }

// The names in the folder `dir` as the file system has them, and whether `each` holds for
// every one of them (it is called without the interpreter).
bool all_names(const std::string &dir,
               const std::function<bool(const std::string &, const std::string &)> &each) {
    std::vector<std::string> names;
    int error;
    bool all = true;
    {
        cvt::ReleaseGil nogil;
        error = cvc::list_folder(dir, names);
        for (size_t i = 0; error == 0 && all && i < names.size(); ++i)
            all = each(names[i], dir + "/" + names[i]);
    }
    if (error != 0)
        raise_os(error, dir);
    return all;
}

// The carray directories of a container, relative to it: "" for a carray, one per column
// of a ctable.
py::list carray_parts(py::handle p) {
    py::list parts;
    py::object names = join(p, "__rootdirs__");
    if (lexists(names)) {
        py::object columns = read_json(names)[CVT_STR("names")];
        for (py::handle item : columns) {
            py::str name(item); // as bcolz names its columns
            if (!plain_name(name))
                cvt::raise(PyExc_ValueError, "column name " + py::repr(name).cast<std::string>() +
                                                 " not usable in " +
                                                 py::repr(p).cast<std::string>());
            parts.append(name);
        }
    } else {
        parts.append(py::str(""));
    }
    return parts;
}

py::object chunk_file(py::handle dir, long long i) {
    return join(join(dir, "data"), py::str("__" + std::to_string(i) + ".blp"));
}

py::object journal_dir(py::handle p) { return join(p, JOURNAL); }

[[noreturn]] void refuse_journal(py::handle p, const std::string &why) {
    cvt::raise(PyExc_ValueError,
               "refusing the append journal of " + py::repr(p).cast<std::string>() + ": " + why);
}

// ---- the generation ----

const size_t GENERATION_DIGITS = 20;

// The generation file's bytes: 0 when there is none (no append since the journal came), "?"
// for what is no regular file. Without the GIL.
std::string read_generation(const std::string &root) {
    std::string text;
    const Problem problem = read_small(root + "/" + JOURNAL + "/gen", GENERATION_DIGITS, text);
    if (problem.why == MISSING)
        return std::string(GENERATION_DIGITS, '0');
    return problem.why.empty() ? text : std::string("?");
}

// The number a generation's bytes hold, or -1 when they hold none: all its digits are written
// at once, so fewer (a disk that filled during the write) are none.
long long generation_value(const std::string &text) {
    if (text.size() != GENERATION_DIGITS ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const size_t digits = text.find_first_not_of('0');
    if (digits == std::string::npos)
        return 0;
    if (text.size() - digits > 18)
        return -1;
    return std::stoll(text.substr(digits));
}

// No append under way, nor one cut short.
bool settled(const std::string &generation) {
    const long long n = generation_value(generation);
    return n >= 0 && n % 2 == 0;
}

// Writes `value` as the generation, in place: one write of a few bytes, so a kill leaves the
// old number or the new. Needs the exclusive lock. What lies there but a regular file (a
// link, a FIFO, an empty folder) goes first; a folder with something in it is refused.
// In system calls without the interpreter: once it writes an append's even generation, that
// append is kept, and no signal handler runs until its call returns.
void write_generation(py::handle p, const std::string &root, long long value) {
    const std::string journal = root + "/" + JOURNAL, path = journal + "/gen";
    char text[GENERATION_DIGITS + 1];
    std::snprintf(text, sizeof text, "%020lld", value);
    bool regular = false, full_folder = false;
    ssize_t n = -1;
    int error = 0, made = 0;
    {
        cvt::ReleaseGil nogil;
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0) {
            // No generation yet: the journal's folder may be missing too.
            if (errno == ENOENT && ::mkdir(journal.c_str(), 0777) != 0 && errno != EEXIST)
                made = errno;
        } else if (!S_ISREG(info.st_mode) &&
                   (S_ISDIR(info.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) {
            full_folder = errno == ENOTEMPTY || errno == EEXIST;
        }
        int fd;
        do
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        0666);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            struct stat info;
            regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
            if (regular) {
                do
                    n = ::pwrite(fd, text, GENERATION_DIGITS, 0);
                while (n < 0 && errno == EINTR);
                if (n == static_cast<ssize_t>(GENERATION_DIGITS) && info.st_size > n &&
                    ::ftruncate(fd, n) != 0)
                    n = -1;
                else if (n >= 0 && n != static_cast<ssize_t>(GENERATION_DIGITS))
                    errno = ENOSPC;
            }
            error = errno;
            ::close(fd);
        } else {
            error = errno;
            regular = error != ELOOP && error != ENXIO; // a link, or a FIFO nobody reads
        }
    }
    if (made != 0)
        raise_os(made, journal);
    if (full_folder)
        refuse_journal(p, "its generation " + py::repr(fs_name(path)).cast<std::string>() +
                              " is a folder with files in it; remove it");
    if (!regular)
        refuse_journal(p, "its generation " + py::repr(fs_name(path)).cast<std::string>() +
                              " is no regular file; remove it");
    if (n != static_cast<ssize_t>(GENERATION_DIGITS))
        raise_os(error, path);
}

std::string read_generation(py::handle p) {
    const std::string root = fs_path(p);
    cvt::ReleaseGil nogil;
    return read_generation(root);
}

// The next generation of the given parity after the one on disk.
long long next_generation(py::handle p, bool odd) {
    long long n = generation_value(read_generation(p));
    n = n < 0 ? 1 : n + 1;
    return n % 2 == static_cast<long long>(odd) ? n : n + 1;
}

// ---- writing and rolling back ----

// The checked carrays of a container a writer journals, once none is where the journal goes
// (bcolz's `addcol` takes any name): such a container is read, never written here.
const std::vector<Checked> &journaled(py::handle p, const std::vector<Checked> &parts) {
    for (const Checked &part : parts)
        if (part.name == JOURNAL)
            refuse_journal(p, "its column " + py::repr(fs_name(part.name)).cast<std::string>() +
                                  " is where the journal goes; this container can only be read");
    return parts;
}

// Where a carray's folders lie (the folder, meta, data), each as its resolved path and inode:
// a rollback writes only through folders that lay there when its append began.
py::list folders_of(py::handle dir) {
    py::list where;
    for (py::object folder :
         {py::reinterpret_borrow<py::object>(dir), join(dir, "meta"), join(dir, "data")}) {
        py::object real = realpath(folder);
        where.append(py::make_tuple(
            real, global(CVT_STR("os")).attr(CVT_STR("stat"))(real).attr(CVT_STR("st_ino"))));
    }
    return where;
}

// Copies what the append will change, as the check found it, into the journal. Needs the
// exclusive lock; nothing of the container changes.
void write_journal(py::handle p, const std::vector<Checked> &parts) {
    py::object os = global(CVT_STR("os"));
    py::object journal = journal_dir(p), tmp = join(journal_dir(p), "tmp");
    if (!lexists(journal))
        os.attr(CVT_STR("mkdir"))(journal);
    cvt::on_error(
        [&] {
            os.attr(CVT_STR("mkdir"))(tmp);
            py::list manifest;
            for (size_t i = 0; i < parts.size(); ++i) {
                const Checked &part = parts[i];
                py::object dir = join(p, fs_name(part.name));
                const long long full = part.rows / part.chunklen;
                py::object keep = join(tmp, py::str(std::to_string(i)));
                os.attr(CVT_STR("mkdir"))(keep);
                write_file(join(keep, "sizes"), py::bytes(part.sizes), "wb");
                const bool had =
                    std::find(part.chunks.begin(), part.chunks.end(), full) != part.chunks.end();
                if (had) {
                    py::object leftover = join(keep, "leftover");
                    naming(leftover, [&] {
                        global(CVT_STR("shutil"))
                            .attr(CVT_STR("copyfile"))(chunk_file(dir, full), leftover);
                    });
                }
                manifest.append(py::make_tuple(fs_name(part.name), full, had, folders_of(dir)));
            }
            write_file(join(tmp, "manifest"),
                       global(CVT_STR("json")).attr(CVT_STR("dumps"))(manifest), "w");
            os.attr(CVT_STR("rename"))(tmp, join(journal, "live"));
        },
        [&] {
            try {
                remove_entry(tmp);
            } catch (py::error_already_set &) { // left for the next writer
            }
        });
}

// The journal goes by a rename, so it is whole whenever it is there; what the rename leaves
// the next writer removes when this cannot. In system calls without the interpreter: after an
// append is kept, no signal handler runs until its call returns. The errno of a failed rename.
int drop_journal(const std::string &root) {
    const std::string journal = root + "/" + JOURNAL;
    cvt::ReleaseGil nogil;
    if (::rename((journal + "/live").c_str(), (journal + "/done").c_str()) != 0)
        return errno;
    std::string failed;
    cvc::remove_tree(journal + "/done", failed);
    return 0;
}

// A directory of the earliest journal layout, beside the container (numbered directories
// and, when `whole`, a manifest); a container, which has bcolz's own entries, never is one.
bool legacy_journal(py::handle d, bool whole) {
    if (is_link(d) || !is_dir(d))
        return false;
    bool manifest = false;
    const bool numbered = all_names(fs_path(d), [&](const std::string &n, const std::string &at) {
        struct stat info;
        if (n == "manifest")
            return manifest = true;
        return n.find_first_not_of("0123456789") == std::string::npos &&
               ::lstat(at.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    });
    return numbered && (manifest || !whole);
}

const char *const BESIDE[] = {".journal", ".journal.tmp", ".journal.done"};
const char *const OLD_JOURNAL = "__journal__";

// The journal folder of the layout before this one, inside the container: unless a column
// of that name is there (or the column names cannot be read), a folder of journal entries.
bool old_journal(py::handle p, py::handle d) {
    if (is_link(d) || !is_dir(d))
        return false;
    py::object names = join(p, "__rootdirs__");
    if (lexists(names)) {
        try {
            if (cvt::truthy(read_json(names)[CVT_STR("names")].attr(CVT_STR("__contains__"))(
                    py::str(OLD_JOURNAL))))
                return false;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception))
                throw;
            return false;
        }
    }
    return all_names(fs_path(d), [](const std::string &n, const std::string &) {
        return n == "live" || n == "tmp" || n == "done";
    });
}

// A whole journal of an earlier layout, to be rolled back where it lies, and the name it is
// put aside under once done; none when there is none.
struct Legacy {
    py::object live, aside;
    bool beside = false;
};

Legacy legacy_live(py::handle p) {
    py::object old = join(p, OLD_JOURNAL);
    if (old_journal(p, old) && lexists(join(old, "live")))
        return {join(old, "live"), join(old, "done")};
    py::object beside = py::str(p) + py::str(BESIDE[0]);
    if (is_dir(p) && legacy_journal(beside, true))
        return {beside, py::str(p) + py::str(BESIDE[2]), true};
    return {};
}

// Removes what journals of earlier layouts left that holds no journal to roll back: all but a
// whole "<container>.journal" (one not yet whole, or put aside once done, is none). Needs the
// exclusive lock.
void drop_legacy_leftovers(py::handle p) {
    for (const char *suffix : BESIDE) {
        py::object leftover = py::str(p) + py::str(suffix);
        if (legacy_journal(leftover, false) &&
            (suffix != BESIDE[0] || !legacy_journal(leftover, true)))
            remove_entry(leftover);
    }
    py::object old = join(p, OLD_JOURNAL);
    if (old_journal(p, old) && !lexists(join(old, "live")))
        remove_entry(old);
}

// One carray's rollback, read and checked in full before anything is changed.
struct Rollback {
    py::object dir;
    long long full;
    py::object sizes, leftover; // leftover: empty when the last chunk was full
};

bool is_int(py::handle v) { return PyLong_CheckExact(v.ptr()); }

// The journal's manifest and copies. Every path it writes is a carray's own sizes or chunk
// file, never a link or anything but a regular file, in a folder inside the container or in
// one that lay where the journal says when its append began (a journal of an earlier layout
// says nothing: inside only).
std::vector<Rollback> read_rollback(py::handle p, py::handle live) {
    py::object real_p = realpath(p);
    if (is_link(live) || !is_dir(live))
        refuse_journal(p, "not inside the container");
    py::list parts = carray_parts(p);
    py::object manifest = read_json(join(live, "manifest"));
    if (!PyList_Check(manifest.ptr()) ||
        PyList_GET_SIZE(manifest.ptr()) > static_cast<Py_ssize_t>(py::len(parts)))
        refuse_journal(p, "malformed manifest");
    std::vector<Rollback> steps;
    py::set seen;
    long long i = 0;
    for (py::handle entry : manifest) {
        const Py_ssize_t size = PyList_Check(entry.ptr()) ? PyList_GET_SIZE(entry.ptr()) : 0;
        if (size != 3 && size != 4)
            refuse_journal(p, "malformed manifest");
        py::object part = entry[py::int_(0)], full = entry[py::int_(1)], had = entry[py::int_(2)];
        py::object where = size == 4 ? py::object(entry[py::int_(3)]) : py::object();
        if (!PyUnicode_Check(part.ptr()) || !parts.contains(part) || seen.contains(part) ||
            !is_int(full) || !PyBool_Check(had.ptr()) ||
            (where && (!PyList_Check(where.ptr()) || PyList_GET_SIZE(where.ptr()) != 3)))
            refuse_journal(p, "malformed manifest");
        seen.add(part);
        int overflow = 0;
        long long chunk = PyLong_AsLongLongAndOverflow(full.ptr(), &overflow);
        if (overflow != 0 || chunk < 0 || chunk > (1LL << 40))
            refuse_journal(p, "malformed manifest");
        Rollback step{join(p, part), chunk, py::object(), py::object()};
        py::list folders;
        folders.append(step.dir);
        folders.append(join(step.dir, "meta"));
        folders.append(join(step.dir, "data"));
        for (size_t k = 0; k < 3; ++k) {
            py::object folder = folders[k];
            if (!is_dir(folder))
                refuse_journal(p, py::repr(folder).cast<std::string>() + " not a directory");
            py::object real = realpath(folder);
            if (inside(real, real_p))
                continue;
            bool same = false;
            if (where) {
                py::object noted = where[py::int_(k)];
                same = PyList_Check(noted.ptr()) && PyList_GET_SIZE(noted.ptr()) == 2 &&
                       py::object(noted[py::int_(0)]).equal(real) &&
                       is_int(noted[py::int_(1)]) &&
                       py::object(noted[py::int_(1)])
                           .equal(global(CVT_STR("os"))
                                      .attr(CVT_STR("stat"))(real)
                                      .attr(CVT_STR("st_ino")));
            }
            if (!same)
                refuse_journal(
                    p, py::repr(folder).cast<std::string>() +
                           " leaves the container, not as it did when the append began; put the "
                           "folders back where they lay then, or remove " +
                           py::repr(live).cast<std::string>() +
                           " to keep the container as it lies (with what of the append it "
                           "holds)");
        }
        // The rollback writes these two: a FIFO there would block it, a link redirect it.
        for (py::object target :
             {join(join(step.dir, "meta"), "sizes"), chunk_file(step.dir, chunk)}) {
            std::string path = fs_path(target);
            Problem problem;
            {
                cvt::ReleaseGil nogil;
                problem = check_regular(path, LLONG_MAX);
            }
            if (!problem.why.empty() && problem.why != MISSING)
                refuse_journal(p, py::repr(target).cast<std::string>() + " " + problem.why);
        }
        py::object keep = join(live, py::str(std::to_string(i++)));
        if (is_link(keep) || !is_dir(keep))
            refuse_journal(p, "not inside the container");
        step.sizes = read_bounded(join(keep, "sizes"), MAX_META);
        if (cvt::truthy(had))
            step.leftover = read_bounded(join(keep, "leftover"), MAX_CHUNK);
        steps.push_back(step);
    }
    return steps;
}

// Puts back what the journal holds: the chunk files the append added go first (room on a
// full disk), then the sizes and the last chunk as they were.
void roll_back(const std::vector<Rollback> &steps) {
    for (const Rollback &step : steps) {
        const long long last = step.leftover ? step.full + 1 : step.full; // the first it added
        std::string failed;
        int error = 0;
        all_names(fs_path(join(step.dir, "data")), [&](const std::string &n, const std::string &at) {
            if (chunk_index(n.c_str()) >= last && ::unlink(at.c_str()) != 0 && errno != ENOENT) {
                error = errno;
                failed = at;
                return false;
            }
            return true;
        });
        if (error != 0)
            raise_os(error, failed);
        write_file(join(join(step.dir, "meta"), "sizes"), step.sizes, "wb");
        if (step.leftover)
            write_file(chunk_file(step.dir, step.full), step.leftover, "wb");
    }
}

// The generation made even again once no append is under way. A reader, which reads under the
// exclusive lock next, leaves it to the next writer where it cannot be written (a full disk,
// a folder in its place).
void settle(py::handle p, bool reader) {
    try {
        write_generation(p, fs_path(p), next_generation(p, false));
    } catch (py::error_already_set &e) {
        if (!reader || !(e.matches(PyExc_OSError) || e.matches(PyExc_ValueError)))
            throw;
    }
}

// Leaves the container as its last whole append left it: an append cut short is rolled back,
// a journal of one that was done is dropped. Needs the exclusive lock: its writer is gone. A
// `reader` reads what it finds when nothing is to be rolled back, whatever stands where the
// journal goes.
void recover(py::handle p, bool reader = false) {
    py::object journal = journal_dir(p);
    if (lexists(journal) && (is_link(journal) || !is_dir(journal))) {
        if (!reader) // no journal can be in it
            refuse_journal(p, py::repr(journal).cast<std::string>() +
                                  " is no folder; remove it");
    } else if (lexists(journal)) {
        for (const char *leftover : {"tmp", "done"}) // a killed writer's, not yet or no longer live
            remove_entry(join(journal, leftover));
        py::object live = join(journal, "live");
        const bool cut_short = lexists(live);
        if (!settled(read_generation(p))) {
            if (cut_short)
                roll_back(read_rollback(p, live));
            settle(p, reader);
        }
        if (cut_short) // rolled back, or its append was done or had not begun
            if (const int error = drop_journal(fs_path(p)))
                raise_os(error, fs_path(live));
    }
    // Earlier layouts knew no generation: their journal is always cut short. Put aside by a
    // rename once rolled back, so that a kill leaves it whole or gone.
    Legacy legacy = legacy_live(p);
    if (legacy.live) {
        roll_back(read_rollback(p, legacy.live));
        if (legacy.beside && lexists(legacy.aside) && !legacy_journal(legacy.aside, false))
            refuse_journal(p, py::repr(legacy.aside).cast<std::string>() + " is in the way");
        remove_entry(legacy.aside);
        global(CVT_STR("os")).attr(CVT_STR("rename"))(legacy.live, legacy.aside);
    }
    drop_legacy_leftovers(p);
}

py::object lock(py::object rootdir, py::object share) {
    py::object path = rootdir + py::str(".lock");
    return global(CVT_STR("filelock")).attr(CVT_STR("FileLock"))(path, py::arg("share") = share);
}

// ---- reading --------------------------------------------------------------------------------

// What a reader notes of the container before and after its read: the generation and
// whether a journal of an earlier layout is there.
struct Stamp {
    std::string generation;
    bool legacy = false;
};

Stamp stamp(py::handle rootdir, bool legacy) {
    const std::string root = fs_path(rootdir);
    Stamp s;
    bool found = false;
    {
        cvt::ReleaseGil nogil;
        s.generation = read_generation(root);
        if (legacy) {
            struct stat info;
            const std::string old = root + "/" + OLD_JOURNAL + "/live";
            found = ::lstat(old.c_str(), &info) == 0 ||
                    ::lstat((root + BESIDE[0]).c_str(), &info) == 0;
        }
    }
    // Judged as a writer judges it: a reader that may not put it back must agree with what it
    // was refused for, or it would go round between the two for ever.
    if (found)
        s.legacy = static_cast<bool>(legacy_live(rootdir).live);
    return s;
}

// Reads overtaken by appends this often before a reader waits for writers instead.
const int OPTIMISTIC_READS = 10;
// Seconds a reader waits, without a lock, for an append under way to end before it takes the
// exclusive lock: one that lasts longer was cut short (its writer is gone) or is long.
const double APPEND_WAIT = 0.05;
const double APPEND_POLL = 0.0002;

// Whether no append is under way within APPEND_WAIT. Where no lock holds writers back, a read
// begun as an append ends is seldom overtaken by the next; one begun at once mostly is.
bool await_settled(py::handle rootdir) {
    const std::string root = fs_path(rootdir);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(APPEND_WAIT);
    for (;;) {
        std::string generation;
        {
            cvt::ReleaseGil nogil;
            generation = read_generation(root);
        }
        if (settled(generation))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        global(CVT_STR("time")).attr(CVT_STR("sleep"))(APPEND_POLL); // Ctrl-C ends it
    }
}

// Whether the container holds an append cut short, which only a writer can put back.
bool holds_cut_short(py::handle p) {
    py::object journal = journal_dir(p);
    if (!is_link(journal) && is_dir(journal) && lexists(join(journal, "live")))
        return true;
    return static_cast<bool>(legacy_live(p).live);
}

// Refuses a reader that may not put back the append cut short in the container `p`, saying
// what the container needs; the errno and the file it could not write are those of `denied`.
[[noreturn]] void refuse_cut_short(py::handle p, py::error_already_set &denied) {
    py::object value = denied.value();
    py::str why = py::str("an append to the container {!r} was cut short: it can be read once a "
                          "process that may write the folder {!r} has put the append back")
                      .format(p, os_path().attr(CVT_STR("dirname"))(p));
    PyErr_SetObject(PyExc_PermissionError,
                    py::make_tuple(value.attr(CVT_STR("errno")), why,
                                   value.attr(CVT_STR("filename")))
                        .ptr());
    throw py::error_already_set();
}

// `read()` under the exclusive lock, once an append cut short is put back; none, with
// `may_not` set, where this process may not take that lock (it cannot write the dataset's
// folder) and nothing is to be put back.
py::object read_exclusive(py::object rootdir, const std::function<py::object()> &read,
                          bool &may_not) {
    bool entered = false;
    try {
        return guarded(lock(rootdir, py::bool_(false)), [&] {
            entered = true;
            recover(rootdir, true);
            check_container(rootdir);
            return read();
        });
    } catch (py::error_already_set &e) {
        if (entered || !e.matches(PyExc_PermissionError))
            throw;
        if (holds_cut_short(rootdir))
            refuse_cut_short(rootdir, e);
    }
    may_not = true;
    return py::object();
}

// `read()` of the container as its last whole append left it. It takes the shared lock and
// checks the generation before and after (where no lock can be taken the shared one holds no
// writer back); a read some append overlapped is made again once that append ended. A reader
// that finds an append cut short puts it back and reads under the exclusive lock, as does one
// overtaken again and again. One that may not take the exclusive lock reads the container as
// it lies where no append is to be put back (a generation a full disk left unsettled).
py::object read_committed(py::object rootdir, const std::function<py::object()> &read) {
    bool recovering = false, may_not = false;
    for (int overtaken = 0;;) {
        if (recovering || overtaken >= OPTIMISTIC_READS) {
            py::object got = read_exclusive(rootdir, read, may_not);
            if (got)
                return got;
            recovering = false;
        }
        bool waiting = false;
        py::object got = guarded(lock(rootdir, py::bool_(true)), [&] {
            const Stamp before = stamp(rootdir, true);
            if (before.legacy || (!settled(before.generation) &&
                                  !(may_not && !holds_cut_short(rootdir)))) {
                if (before.legacy || generation_value(before.generation) < 0)
                    recovering = true;
                else
                    waiting = true; // odd: an append under way, or cut short
                return py::object();
            }
            py::object result;
            try {
                check_container(rootdir);
                result = read();
            } catch (py::error_already_set &e) {
                // What an append overlapped may fail in any way: read again.
                if (!e.matches(PyExc_Exception) ||
                    stamp(rootdir, false).generation == before.generation)
                    throw;
                result = py::object();
            }
            if (result && stamp(rootdir, false).generation == before.generation)
                return result;
            ++overtaken;
            waiting = true;
            return py::object();
        });
        if (got)
            return got;
        if (waiting && !await_settled(rootdir))
            recovering = true;
    }
}

py::object attach(py::object rootdir, py::object mode, py::kwargs kwargs) {
    auto open = [&] {
        return cvt::call(global(CVT_STR("bcolz")).attr(CVT_STR("open")),
                         py::make_tuple(rootdir, mode), kwargs);
    };
    // A writing mode changes the container while it opens ("w" empties it): exclusive, and
    // for "w" the generation odd meanwhile, so readers do not take a half-emptied container.
    // bcolz empties only a carray, and its open takes no further keywords: its open of a
    // ctable in "w" or with keywords refuses before it changes anything, and so does this.
    if (!mode.equal(py::str("r")))
        return guarded(lock(rootdir, py::bool_(false)), [&] {
            recover(rootdir);
            const std::vector<Checked> parts = check_container(rootdir);
            const bool empties = mode.equal(py::str("w")) && kwargs.empty() &&
                                 journaled(rootdir, parts).size() == 1 &&
                                 parts.front().name.empty();
            if (!empties)
                return open();
            const std::string root = fs_path(rootdir);
            const long long under_way = next_generation(rootdir, true);
            write_generation(rootdir, root, under_way);
            py::object c;
            cvt::on_error([&] { c = open(); },
                          [&] {
                              try { // else the next reader or writer makes it even
                                  write_generation(rootdir, root, under_way + 1);
                              } catch (py::error_already_set &) {
                              }
                          });
            write_generation(rootdir, root, under_way + 1);
            return c;
        });
    return read_committed(rootdir, open);
}

py::object path_join(py::handle a, py::handle b) {
    return global(CVT_STR("os")).attr(CVT_STR("path")).attr(CVT_STR("join"))(a, b);
}

// The container path of a symbol, which must resolve inside the dataset directory.
py::object container_path(py::handle self, py::handle symbol) {
    check_name(symbol, "symbol");
    py::object dir = self.attr(CVT_STR("path"));
    py::object p = path_join(dir, symbol);
    if (!below(realpath(p), realpath(dir)))
        cvt::raise(PyExc_ValueError, "symbol leaves its dataset directory: " +
                                         py::repr(symbol).cast<std::string>());
    return p;
}

// A name that is no dataset, path-like ones included, fails the lookup: no path is built.
py::object init(py::object self, py::object name) {
    try {
        py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
        py::object config = cls.attr(CVT_STR("name_config"))[name];
        self.attr(CVT_STR("name")) = name;
        self.attr(CVT_STR("path")) = path_join(cls.attr(CVT_STR("CACHE_PATH")), name);
        py::object fields = config[CVT_STR("fields")];
        self.attr(CVT_STR("fields")) = fields;
        py::object index = config.attr(CVT_STR("get"))("index", "trade_date");
        self.attr(CVT_STR("index")) = index;
        self.attr(CVT_STR("index_col")) = fields.attr(CVT_STR("index"))(index);
        py::object dtype_spec = config.attr(CVT_STR("get"))("dtype");
        py::object np = global(CVT_STR("np"));
        self.attr(CVT_STR("dtype")) = dtype_spec.is_none() ? np.attr(CVT_STR("dtype"))(py::none())
                                                           : np.attr(CVT_STR("dtype"))(dtype_spec);
        self.attr(CVT_STR("single")) = py::bool_(!PyList_Check(dtype_spec.ptr()));
        return self;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError))
            throw;
    }
    // Replaces the lookup's error outright: no cause, no context.
    py::object err = cvt::steal(PyObject_CallFunctionObjArgs(
        PyExc_KeyError,
        py::str("name ({}) is not support.").attr(CVT_STR("format"))(py::str(name)).ptr(),
        nullptr));
    err.attr(CVT_STR("__suppress_context__")) = py::bool_(true);
    PyErr_SetObject(PyExc_KeyError, err.ptr());
    throw py::error_already_set();
}

py::object construct(py::object cls, py::object name) {
    py::object instances = cls.attr(CVT_STR("_instance"));
    py::object found = cvt::or_missing(PyObject_GetItem(instances.ptr(), name.ptr()),
                                       PyExc_KeyError);
    if (found)
        return found;
    py::object obj =
        py::module_::import("builtins").attr(CVT_STR("object")).attr(CVT_STR("__new__"))(cls);
    py::object ready = obj.attr(CVT_STR("_init"))(name);
    instances[name] = ready;
    return instances[name];
}

py::object create(py::object self, py::object symbol, py::object data) {
    py::object p = container_path(self, symbol);
    return guarded(lock(p, py::bool_(false)), [&] {
        const char *kind = cvt::truthy(self.attr(CVT_STR("single"))) ? "carray" : "ctable";
        return global(CVT_STR("bcolz")).attr(kind)(data, py::arg("rootdir") = p);
    });
}

// Under the exclusive lock: the container put back as its last whole append left it, checked,
// opened; then the journal, the generation made odd, bcolz's append and flush, the generation
// made even (the append is kept from here on) and the journal dropped. An append that fails
// is rolled back at once and its own error raised. Signal handlers run before the append is
// kept (what they raise rolls it back); from then on no Python runs until the call returns.
py::object append(py::object self, py::object symbol, py::object data) {
    py::object p = container_path(self, symbol);
    const std::string root = fs_path(p);
    return guarded(lock(p, py::bool_(false)), [&] {
        recover(p);
        const std::vector<Checked> parts = journaled(p, check_container(p));
        py::object c = global(CVT_STR("bcolz"))
                           .attr(CVT_STR("open"))(py::arg("rootdir") = p, py::arg("mode") = "a");
        write_journal(p, parts);
        try {
            const long long under_way = next_generation(p, true);
            write_generation(p, root, under_way);
            c.attr(CVT_STR("append"))(data);
            c.attr(CVT_STR("flush"))();
            cvt::handle_pending();
            write_generation(p, root, under_way + 1);
        } catch (py::error_already_set &e) {
            cvt::Handling handling(e);
            try {
                recover(p);
            } catch (py::error_already_set &failed) {
                if (!failed.matches(PyExc_Exception))
                    throw;
                e.value().attr(CVT_STR("add_note"))(
                    py::str("the column container {!r} could not be put back as it was ({}); "
                            "its next reader or writer puts it back")
                        .format(p, failed.value()));
            }
            throw;
        }
        drop_journal(root); // where it cannot go, the next writer drops it
        return c;
    });
}

void delete_container(py::object self, py::object symbol, bool force) {
    py::object p = container_path(self, symbol);
    guarded(lock(p, py::bool_(false)), [&] {
        if (!force ||
            cvt::truthy(global(CVT_STR("os")).attr(CVT_STR("path")).attr(CVT_STR("exists"))(p)))
            global(CVT_STR("shutil")).attr(CVT_STR("rmtree"))(p);
        drop_legacy_leftovers(p); // the journal of a container no longer there goes too
        py::object beside = py::str(p) + py::str(BESIDE[0]);
        if (legacy_journal(beside, true))
            remove_entry(beside);
        return py::none();
    });
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr(CVT_STR("os")) = py::module_::import("os");
    m.attr(CVT_STR("shutil")) = py::module_::import("shutil");
    m.attr(CVT_STR("time")) = py::module_::import("time");
    m.attr(CVT_STR("json")) = py::module_::import("json");
    m.attr(CVT_STR("bcolz")) = py::module_::import("bcolz");
    m.attr(CVT_STR("np")) = py::module_::import("numpy");
    m.attr(CVT_STR("filelock")) = py::module_::import("corvane.mod.zelmo.utils.filelock");
    py::object setting = py::module_::import("corvane.mod.zelmo.setting");
    m.attr(CVT_STR("setting")) = setting;

    cvt::def(m, "lock", &lock, py::arg("rootdir"), py::arg("share") = false);
    cvt::def(m, "attach", &attach, py::arg("rootdir"), py::arg("mode") = "r");
    // For the platform's data stores: `read(rootdir)` under the shared lock, once any append
    // cut short is rolled back and the container's files passed the check.
    cvt::def(
        m, "_read_committed",
        [](py::object rootdir, py::object read) {
            return read_committed(rootdir, [&] { return read(rootdir); });
        },
        py::arg("rootdir"), py::arg("read"));

    // The common base of the refusals, and how one is made again where it is unpickled.
    py::handle value_error(PyExc_ValueError);
    cvt::ClassBuilder refused(m, "RefusedContainerFile", py::make_tuple(value_error));
    refused.doc("A file of a column container refused before bcolz could trust it.");
    refused.attr("__slots__", py::tuple());
    refused.attr("__str__", py::reinterpret_borrow<py::object>(PyExc_BaseException)
                                .attr(CVT_STR("__str__"))); // KeyError's own would quote it
    refused.attr("_like", py::reinterpret_borrow<py::object>(value_error));
    // What the error type mixed in takes (UnicodeDecodeError takes five arguments).
    refused.def(
        "__init__",
        [](py::object self, py::args args) {
            py::object base = refusal_types()[py::handle(PyExc_ValueError)];
            py::module_::import("builtins")
                .attr(CVT_STR("super"))(base, self)
                .attr(CVT_STR("__init__"))(*args);
        },
        py::arg("self"));
    refused.def("__reduce__", &reduce_refusal, py::arg("self"));
    refusal_types()[value_error] = refused.finish();
    cvt::def(
        m, "_refusal",
        [](py::object like, py::object message, py::tuple arguments) {
            if (PyUnicode_Check(like.ptr())) // its name, or the type itself as pickled before
                like = py::module_::import("pkgutil").attr(CVT_STR("resolve_name"))(like);
            return make_refusal(like, message, arguments);
        },
        py::arg("like"), py::arg("message"), py::arg("arguments"));

    cvt::ClassBuilder cls(m, "ZmBcolz");
    cls.attr("_instance", py::dict());
    cls.attr("CACHE_PATH", setting.attr(CVT_STR("DATA_PATH")));
    cls.attr("name_config", name_config());
    cls.attr("__slots__", py::make_tuple("name", "path", "dtype", "index", "fields",
                                         "index_col", "single"));
    cls.def_static("__new__", &construct, py::arg("cls"), py::arg("name"));
    cls.def("_init", &init, py::arg("self"), py::arg("name"));
    cls.def(
        "shm_path",
        [](py::object self, py::object symbol) { return container_path(self, symbol); },
        py::arg("self"), py::arg("symbol"));
    cls.def(
        "attach",
        [](py::object self, py::object symbol, py::object mode) {
            return attach(container_path(self, symbol), mode, py::kwargs());
        },
        py::arg("self"), py::arg("symbol"), py::arg("mode") = "r");
    cls.def("create", &create, py::arg("self"), py::arg("symbol"), py::arg("data"));
    cls.def("append", &append, py::arg("self"), py::arg("symbol"), py::arg("data"));
    cls.def("delete", &delete_container, py::arg("self"), py::arg("symbol"), py::arg("force") = false);
    cls.def(
        "list",
        [](py::object self) {
            return global(CVT_STR("os")).attr(CVT_STR("listdir"))(self.attr(CVT_STR("path")));
        },
        py::arg("self"));
    cls.finish();
}
