// The traits of every index class (IndexTraits, index_class.hpp), in one
// place because both modules need them: each class file builds its class on
// them, and tarnel._ext's module functions take access to instances of the
// _tarnel classes under the same names.
#pragma once

#include "bitmap.hpp"
#include "id_map.hpp"
#include "index_class.hpp"
#include "normal_quant.hpp"
#include "partitions.hpp"
#include "quant.hpp"
#include "rank.hpp"
#include "refine.hpp"
#include "sign_bitmap.hpp"

namespace tarnel::py {

template <>
struct IndexTraits<Rank> {
    static constexpr const char* name = "Rank";
    static constexpr FileErrors file_errors = FileErrors::Fixed;  // _tarnel: fixed messages
    // dim unsigned 16-bit ranks per vector.
    static Growth growth(const Rank& r) { return {r.dim(), 2}; }
};

template <>
struct IndexTraits<RankQuant> {
    static constexpr const char* name = "RankQuant";
    static constexpr FileErrors file_errors = FileErrors::Fixed;  // _tarnel: fixed messages
    // bytes_per_vec packed bytes per vector.
    static Growth growth(const RankQuant& r) { return {r.bytes_per_vec(), 1}; }
};

template <>
struct IndexTraits<SignBitmap> {
    static constexpr const char* name = "SignBitmap";
    static constexpr FileErrors file_errors = FileErrors::Fixed;  // _tarnel: fixed messages
    // dim / 64 words of 8 bytes per vector.
    static Growth growth(const SignBitmap& s) { return {s.words_per_vec(), 8}; }
    static constexpr const char* batched_flatten_message = "internal: batched candidate flatten shape invariant";
};

template <>
struct IndexTraits<Bitmap> {
    static constexpr const char* name = "Bitmap";
    static constexpr FileErrors file_errors = FileErrors::Fixed;  // _tarnel: fixed messages
    // dim / 64 words of 8 bytes per vector.
    static Growth growth(const Bitmap& b) { return {b.words_per_vec(), 8}; }
    static constexpr const char* batched_flatten_message = "internal: bitmap batched candidate flatten shape invariant";
};

template <>
struct IndexTraits<NormalRankQuant> {
    static constexpr const char* name = "NormalRankQuant";
    static constexpr FileErrors file_errors = FileErrors::Python;
    static Growth growth(const NormalRankQuant& r) { return {r.bytes_per_vec(), 1}; }
};

template <>
struct IndexTraits<Partitions> {
    static constexpr const char* name = "Partitions";
    static constexpr FileErrors file_errors = FileErrors::Python;
    // The codes, plus a list entry and a row location per vector.
    static Growth growth(const Partitions& p) { return {p.bytes_per_vec() + 12, 1}; }
};

template <>
struct IndexTraits<IdMap> {
    static constexpr const char* name = "IdMap";
    static constexpr FileErrors file_errors = FileErrors::Python;
};

template <>
struct IndexTraits<Refine> {
    static constexpr const char* name = "Refine";
    static constexpr FileErrors file_errors = FileErrors::Python;
    static Growth growth(const Refine& r) { return {r.bytes_per_vec(), 1}; }
};

}  // namespace tarnel::py
