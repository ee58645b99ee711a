// The C++ unwinding hook of every module (linked with --wrap=__gxx_personality_v0). At
// interpreter exit a daemon thread that wants the GIL back is ended by pthread_exit, a forced
// unwinding. Python frames hold nothing to clean up, but ours hold Python objects whose
// destructors would then run without the GIL against a finalising interpreter. The hook
// parks such a thread at the first C++ frame the unwinding reaches, before any cleanup runs.
#include <Python.h>
#include <unwind.h>

#include "cvt/threads.hpp"

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception *exception,
                                                _Unwind_Context *context);

_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception *exception,
                                                _Unwind_Context *context) {
    if (actions & _UA_FORCE_UNWIND) {
#if PY_VERSION_HEX >= 0x030D0000
        if (Py_IsFinalizing())
#else
        if (_Py_IsFinalizing())
#endif
            cvt::park_thread();
    }
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

} // extern "C"
