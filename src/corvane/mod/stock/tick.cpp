// TickObject: a read-only view over one tick record with five levels of bids and asks.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"

namespace py = pybind11;

namespace {

// Indexes the stored record by key with Python indexing.
py::object field(py::handle self, py::handle key) {
    return cvt::get_attr(self, CVT_STR("_tick"))[key];
}

// Fetches the day bar of this tick's instrument at the environment's calendar_dt on every access;
// nothing is cached.
py::object daily_bar(py::object self) {
    py::object env = cvt::current_env();
    // Named steps: the call's operands would otherwise be read in no fixed order.
    py::object get_bar =
        cvt::get_attr(cvt::get_attr(env, CVT_STR("data_proxy")), CVT_STR("get_bar"));
    py::object order_book_id = cvt::get_attr(self, CVT_STR("order_book_id"));
    py::object calendar_dt = cvt::get_attr(env, CVT_STR("calendar_dt"));
    return get_bar(order_book_id, calendar_dt, "1d");
}

// The record's value, else the day bar's (0 when it has none); an empty value reads as NaN.
py::object with_fallback(py::handle self, py::handle key) {
    py::object missing;
    py::object value = cvt::find_item(cvt::get_attr(self, CVT_STR("_tick")), key, &missing);
    // When the record lacks the key, the day bar's _data supplies it, defaulting to 0.
    if (!value) {
        cvt::Handling handling(missing);
        value = cvt::get_attr(self, CVT_STR("daily_bar"))
                    .attr(CVT_STR("_data"))
                    .attr(CVT_STR("get"))(key, 0);
    }
    // Any false value, including a stored 0, comes back as NaN.
    return cvt::truthy(value) ? value : cvt::nan();
}

// Parses trade_date with pandas' Timestamp and returns it as a Python datetime.
py::object tick_datetime(py::object self) {
    return cvt::global(CVT_STR("pd"))
        .attr(CVT_STR("Timestamp"))(field(self, CVT_STR("trade_date")))
        .attr(CVT_STR("to_pydatetime"))();
}

// Every public attribute in dir() order, each read now.
py::object tick_repr(py::object self) {
    py::list parts;
    py::str entry("{0}: {1}");
    // dir() returns the names sorted, so the output is alphabetical; every property is read, so
    // daily_bar and the fallback fields query the data proxy while printing.
    PyObject *names = PyObject_Dir(self.ptr());
    if (!names)
        throw py::error_already_set();
    for (py::handle name : py::reinterpret_steal<py::list>(names)) {
        if (cvt::get_attr(py::str(name), CVT_STR("startswith"))("_").cast<bool>())
            continue;
        parts.append(entry.format(name, py::getattr(self, name)));
    }
    return py::str("Tick({0})").format(cvt::get_attr(py::str(", "), CVT_STR("join"))(parts));
}

// Stores the id and the record as private attributes, which every property reads back.
void init(py::object self, py::object order_book_id, py::object tick) {
    cvt::set_attr(self, CVT_STR("_order_book_id"), order_book_id);
    cvt::set_attr(self, CVT_STR("_tick"), tick);
}

// Property name and record field of the quotes read as stored.
struct Plain {
    const char *name;
    const char *key;
};

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    cvt::set_attr(m, CVT_STR("np"), py::module_::import("numpy"));
    cvt::set_attr(m, CVT_STR("pd"), py::module_::import("pandas"));
    cvt::set_attr(m, CVT_STR("Environment"),
                  cvt::lookup(CVT_STR("zmquant.environment"), CVT_STR("Environment")));

    cvt::ClassBuilder cls(m, "TickObject");
    cls.def("__init__", &init, py::arg("self"), py::arg("order_book_id"), py::arg("tick"));
    cls.def_property_readonly("daily_bar", &daily_bar);
    cls.def_property_readonly("order_book_id", [](py::object self) {
        return py::object(cvt::get_attr(self, CVT_STR("_order_book_id")));
    });
    cls.def_property_readonly("datetime", &tick_datetime);

    // Each property captures its own interned key, so a property name can differ from the record
    // field it reads.
    auto plain = [&](std::initializer_list<Plain> fields) {
        for (const Plain &f : fields) {
            py::str key = cvt::interned(f.key);
            cls.def_property_readonly(f.name, [key](py::object self) { return field(self, key); });
        }
    };
    auto fallback = [&](const char *name) {
        py::str key = cvt::interned(name);
        cls.def_property_readonly(name,
                                  [key](py::object self) { return with_fallback(self, key); });
    };
    // last and close both read the record's close field.
    plain({{"open", "open"},
           {"last", "close"},
           {"high", "high"},
           {"low", "low"},
           {"close", "close"}});
    // prev_close, high_limit and low_limit go through with_fallback and may come from the day bar.
    fallback("prev_close");
    plain({{"volume", "volume"},
           {"turnover", "turnover"},
           {"open_interest", "open_interest"},
           {"prev_settlement", "prev_settlement"},
           {"b1", "b1_p"},
           {"b2", "b2_p"},
           {"b3", "b3_p"},
           {"b4", "b4_p"},
           {"b5", "b5_p"},
           {"b1_v", "b1_v"},
           {"b2_v", "b2_v"},
           {"b3_v", "b3_v"},
           {"b4_v", "b4_v"},
           {"b5_v", "b5_v"},
           {"a1", "a1_p"},
           {"a2", "a2_p"},
           {"a3", "a3_p"},
           {"a4", "a4_p"},
           {"a5", "a5_p"},
           {"a1_v", "a1_v"},
           {"a2_v", "a2_v"},
           {"a3_v", "a3_v"},
           {"a4_v", "a4_v"},
           {"a5_v", "a5_v"}});
    fallback("high_limit");
    fallback("low_limit");

    cls.def("__repr__", &tick_repr, py::arg("self"));
    // Indexing is attribute access, so tick["b1"] equals tick.b1, and an unknown key raises
    // AttributeError, not KeyError.
    cls.def(
        "__getitem__", [](py::object self, py::object key) { return py::getattr(self, key); },
        py::arg("self"), py::arg("key"));
    cls.finish();
}
