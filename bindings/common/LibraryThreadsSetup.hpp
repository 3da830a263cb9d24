#pragma once
// What every module does for the library's thread policy as it loads.
#include <pybind11/pybind11.h>

#include "Core/Platform/LibraryThreads.hpp"
#include "Core/Platform/TeamStart.hpp"

namespace zv_bind {

inline void set_up_library_threads()
{
    // Every call holds the interpreter lock: one caller at a time, each with the whole team.
    Zorvath::calls_hold_one_lock();
    // Each module links its own copy of the library; they share one record of its threads,
    // so that each copy counts the others' teams and callers as the library's.
    constexpr const char* kName = "zorvath_library_threads";
    if (void* shared = pybind11::get_shared_data(kName))
        Zorvath::share_library_threads(shared);
    else
        pybind11::set_shared_data(kName, Zorvath::library_threads_record());
    // They share one OpenMP runtime too, whose teams are the threads': one record of them.
    constexpr const char* kTeams = "zorvath_team_records";
    if (void* shared = pybind11::get_shared_data(kTeams))
        Zorvath::share_team_records(shared);
    else
        pybind11::set_shared_data(kTeams, Zorvath::team_records());
}

} // namespace zv_bind
