// Field tables: a record names its fields once, for "%+v", JSON keys and XML
// element names alike.
//
//   struct QosIfLr {
//     std::string IfName;
//     int64_t Cir = 0;
//     static constexpr auto fields() {
//       return std::tuple{Field("IfName", "ifName", &QosIfLr::IfName),
//                         Field("Cir", "cir", &QosIfLr::Cir)};
//     }
//   };
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace qos {

template <class C, class M>
struct FieldDesc {
  using Class = C;
  using Member = M;
  std::string_view name;  // the field name as records print it (%+v)
  std::string_view key;   // the wire name: JSON key or XML element name
  M C::* ptr;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view name, std::string_view key, M C::* ptr) {
  return {name, key, ptr};
}

template <class T>
concept Record = requires { T::fields(); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Elem = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Elem = T;
};

// Calls f(desc, member&) for every field of a record, in declaration order.
template <Record T, class F>
constexpr void ForEachField(T& obj, F&& f) {
  std::apply([&](auto&&... d) { (f(d, obj.*(d.ptr)), ...); }, T::fields());
}
template <Record T, class F>
constexpr void ForEachField(const T& obj, F&& f) {
  std::apply([&](auto&&... d) { (f(d, obj.*(d.ptr)), ...); }, T::fields());
}

}  // namespace qos
