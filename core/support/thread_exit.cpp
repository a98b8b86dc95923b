// A thread that the interpreter ends at exit passes our frames without running anything there.
// Python 3.12 ends a daemon thread that wakes during finalization with pthread_exit, whose forced
// unwind would run each C++ frame's clean-ups on its way out: references released without the
// GIL while the main thread collects garbage (pybind11's temporaries among them), a noexcept
// boundary that terminates, a catch-all that swallows the unwind. Every module is linked with
// this personality in front of the C++ one (`--wrap`), so that a forced unwind leaks what each
// of the module's frames holds, enters none of its handlers, and goes on to end the thread.
// No frame can opt out or be forgotten: pybind11's inlined code is the module's code too. The
// only other forced unwind, pthread_cancel, would find our frames as unsafe to clean up.
#include <unwind.h>

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception, _Unwind_Context* context);

_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception, _Unwind_Context* context) {
    if (actions & _UA_FORCE_UNWIND) return _URC_CONTINUE_UNWIND;
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"
