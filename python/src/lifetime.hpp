#pragma once
// State that belongs to one lifetime of the interpreter.
//
// A program that embeds Python may finalise the interpreter and initialise it
// again in the same process. What the module made in the first lifetime is
// dead to the second: finalisation has emptied the module's dictionary and
// may have returned the memory that its objects point into. Every holder of
// such state (the module and class cells, the exception class, the packet
// free list, the owner interpreter) derives from LifetimeBound and forgets
// what it holds once the interpreter has finished finalising, so the next
// lifetime builds its own. Forgetting drops the state without releasing it:
// the interpreter that could release it is gone.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zelk::py {

class LifetimeBound {
public:
    LifetimeBound(const LifetimeBound&) = delete;
    LifetimeBound& operator=(const LifetimeBound&) = delete;

    // Has the interpreter forget every holder's state at the end of its
    // finalisation. Called attached, once in each lifetime: by the import that
    // claims the module for an interpreter.
    static void forget_when_the_interpreter_ends() {
        // The interpreter's table of such functions is small and fixed. When it
        // is full the import still succeeds: only a later lifetime of the
        // interpreter would then find this one's state.
        (void)Py_AtExit(forget_all);
    }

protected:
    // Holders have static storage duration: they are linked in while the
    // library loads, before the interpreter can call into it, and stay
    // linked for as long as it is loaded.
    LifetimeBound() noexcept : next_(first_) { first_ = this; }
    ~LifetimeBound() = default;

    // Drops the held state; must not call the interpreter.
    virtual void forget() noexcept = 0;

private:
    static void forget_all() noexcept {
        for (LifetimeBound* holder = first_; holder != nullptr; holder = holder->next_) holder->forget();
    }

    LifetimeBound* next_;
    static inline LifetimeBound* first_ = nullptr;
};

}  // namespace zelk::py
