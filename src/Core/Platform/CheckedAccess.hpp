#pragma once
// Checked element access with the fixed failure texts the system reports, whatever
// the standard library's own wording is.
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace Zorvath {

inline constexpr const char* kInvalidVectorSubscript = "invalid vector subscript";
inline constexpr const char* kInvalidMapKey = "invalid map<K, T> key";
inline constexpr const char* kInvalidUnorderedMapKey = "invalid unordered_map<K, T> key";

template <class V>
auto& checked_at(V& v, std::size_t i)
{
    if (i >= v.size())
        throw std::out_of_range(kInvalidVectorSubscript);
    return v[i];
}

// map::at with the fixed text.
template <class M, class K>
auto& checked_map_at(M& m, const K& key)
{
    auto it = m.find(key);
    if (it == m.end())
        throw std::out_of_range(kInvalidMapKey);
    return it->second;
}

template <class M, class K>
auto& checked_unordered_map_at(M& m, const K& key)
{
    auto it = m.find(key);
    if (it == m.end())
        throw std::out_of_range(kInvalidUnorderedMapKey);
    return it->second;
}

} // namespace Zorvath
