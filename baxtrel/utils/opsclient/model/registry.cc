/*
 * Holds the service model in process-wide maps: services by name, and shapes and converters by C++
 * type. Ownership runs downwards, from services to assemblies to their shapes and operations,
 * while these point back weakly, so no reference cycle arises. Registering a shape writes the
 * assembly's own map and the map by type under one lock. Lookups return shared pointers or copies,
 * which stay usable after the lock is released.
 */
#include "baxtrel/utils/opsclient/model/registry.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "zarqsdk/base/strfmt/strfmt.h"

namespace baxtrel::opsclient::model {
namespace {

// One lock for all registries: they are written at start-up and read
// rarely, so there is nothing to gain from finer locks.
std::recursive_mutex& Mu() {
  // Recursive, so a constructor that RegisterShape runs under the lock may itself call into the
  // registry; with a plain mutex that would deadlock.
  static std::recursive_mutex mu;
  return mu;
}

// This and the two maps below are returned by reference, so the caller must hold Mu() for as long
// as it uses them.
std::map<std::string, std::shared_ptr<Service>>& Services() {
  static std::map<std::string, std::shared_ptr<Service>> m;
  return m;
}
// One shape per type across all assemblies: registering a type again, under another name or in
// another assembly, replaces the entry here.
std::map<std::type_index, std::shared_ptr<Shape>>& ShapesByType() {
  static std::map<std::type_index, std::shared_ptr<Shape>> m;
  return m;
}
// Keyed by type alone, so model names that share a C++ type share one converter, and its error
// shows the name registered last.
std::map<std::type_index, Converter>& Converters() {
  static std::map<std::type_index, Converter> m;
  return m;
}

// Copies the values in key order. The caller holds the lock; the copy can then be walked without
// it.
template <class V>
std::vector<V> Values(const std::map<std::string, V>& m) {
  std::vector<V> out;
  out.reserve(m.size());
  for (const auto& [_, v] : m) out.push_back(v);
  return out;
}

// Does not change after construction, so its getters need no lock. It keeps its own copy of the
// assembly's name, so the qualified name can be formed even when the assembly is gone.
class ShapeImpl final : public Shape {
 public:
  ShapeImpl(std::weak_ptr<Assembly> assembly, std::string assembly_name, std::string name,
            std::type_index type, Constructor constructor)
      : assembly_(std::move(assembly)),
        assembly_name_(std::move(assembly_name)),
        name_(std::move(name)),
        type_(type),
        constructor_(std::move(constructor)) {}
  // Null once the assembly has been destroyed.
  std::shared_ptr<Assembly> GetAssembly() const override { return assembly_.lock(); }
  std::string FullyQualifiedName() const override { return assembly_name_ + "#" + name_; }
  std::string Name() const override { return name_; }
  // A shape registered without a constructor gives an empty std::any, which RegisterShape allows
  // for.
  std::any New() const override { return constructor_ ? constructor_() : std::any(); }
  std::type_index Type() const override { return type_; }

 private:
  std::weak_ptr<Assembly> assembly_;
  std::string assembly_name_, name_;
  std::type_index type_;
  Constructor constructor_;
};

// Also fixed after construction. The input and output may be null, since RegisterOp checks only
// the name.
class OpImpl final : public Op {
 public:
  OpImpl(std::weak_ptr<Assembly> assembly, std::string name, std::shared_ptr<Shape> input,
         std::shared_ptr<Shape> output, std::vector<std::shared_ptr<Shape>> errors)
      : assembly_(std::move(assembly)),
        name_(std::move(name)),
        input_(std::move(input)),
        output_(std::move(output)),
        errors_(std::move(errors)) {}
  std::shared_ptr<Assembly> GetAssembly() const override { return assembly_.lock(); }
  std::vector<std::shared_ptr<Shape>> Errors() const override { return errors_; }
  std::shared_ptr<Shape> Input() const override { return input_; }
  std::string Name() const override { return name_; }
  std::shared_ptr<Shape> Output() const override { return output_; }

 private:
  std::weak_ptr<Assembly> assembly_;
  std::string name_;
  std::shared_ptr<Shape> input_, output_;
  std::vector<std::shared_ptr<Shape>> errors_;
};

// Must be owned by a shared_ptr, as ServiceImpl does with make_shared: otherwise weak_from_this()
// is empty and the shapes and operations would have no assembly to return.
class AssemblyImpl final : public Assembly, public std::enable_shared_from_this<AssemblyImpl> {
 public:
  explicit AssemblyImpl(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }

  std::expected<std::shared_ptr<Op>, zarq::base::Error> GetOp(
      std::string_view name) const override {
    std::lock_guard lock(Mu());
    auto it = ops_.find(std::string(name));
    if (it == ops_.end())
      return std::unexpected(zarq::base::Errorf("No Op registered with the name %s", name));
    return it->second;
  }
  std::vector<std::shared_ptr<Op>> Ops() const override {
    std::lock_guard lock(Mu());
    return Values(ops_);
  }
  zarq::base::Error RegisterOp(std::string name, std::shared_ptr<Shape> input,
                               std::shared_ptr<Shape> output,
                               std::vector<std::shared_ptr<Shape>> errors) override {
    if (name.empty()) return zarq::base::NewError("Op must have a name");
    std::lock_guard lock(Mu());
    if (ops_.contains(name))
      return zarq::base::Errorf("Op already registered with the name %s", name);
    // The name is copied into the operation, not moved: the right side of an assignment is
    // evaluated first, so a move could leave ops_[name] with an emptied key.
    ops_[name] = std::make_shared<OpImpl>(weak_from_this(), name, std::move(input),
                                          std::move(output), std::move(errors));
    return nullptr;
  }
  zarq::base::Error RegisterShape(std::string name, std::type_index type,
                                  Constructor constructor) override {
    std::lock_guard lock(Mu());
    // Checked before any write, so a refused duplicate leaves the map by type unchanged too.
    if (shapes_.contains(name))
      return zarq::base::Errorf("Shape already registered with the name %s", name);
    auto shape =
        std::make_shared<ShapeImpl>(weak_from_this(), name_, name, type, std::move(constructor));
    shapes_[name] = shape;
    ShapesByType()[type] = shape;
    // Also under the type of what the constructor makes (a shared_ptr of
    // the record: the record type itself).
    std::any made = shape->New();
    // An empty std::any reports the type void, so without this check shapes that make nothing
    // would be filed under void.
    if (made.has_value()) ShapesByType()[std::type_index(made.type())] = shape;
    return nullptr;
  }
  std::expected<std::shared_ptr<Shape>, zarq::base::Error> GetShape(
      std::string_view name) const override {
    std::lock_guard lock(Mu());
    auto it = shapes_.find(std::string(name));
    if (it == shapes_.end()) {
      return std::unexpected(zarq::base::Errorf("No Shape registered with the name %s", name));
    }
    return it->second;
  }
  std::expected<std::shared_ptr<Shape>, zarq::base::Error> ShapeFromFQN(
      std::string_view fqn) const override {
    // For "a#b#Log" the last "#" is at 3, so "Log" is looked up. The part before it is not
    // compared with this assembly's name.
    const size_t hash = fqn.rfind('#');
    return GetShape(hash == std::string_view::npos ? fqn : fqn.substr(hash + 1));
  }
  std::vector<std::shared_ptr<Shape>> Shapes() const override {
    std::lock_guard lock(Mu());
    return Values(shapes_);
  }

 private:
  std::string name_;
  std::map<std::string, std::shared_ptr<Shape>> shapes_;
  std::map<std::string, std::shared_ptr<Op>> ops_;
};

class ServiceImpl final : public Service {
 public:
  explicit ServiceImpl(std::string name) : name_(std::move(name)) {}
  std::vector<std::shared_ptr<Assembly>> Assemblies() const override {
    std::lock_guard lock(Mu());
    return Values(assemblies_);
  }
  std::shared_ptr<Assembly> GetAssembly(const std::string& name) override {
    std::lock_guard lock(Mu());
    // Indexing inserts a null slot for an unknown name. It is filled before the lock is released,
    // so other threads do not see the null.
    auto& slot = assemblies_[name];
    if (!slot) slot = std::make_shared<AssemblyImpl>(name);
    return slot;
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::map<std::string, std::shared_ptr<Assembly>> assemblies_;
};

}  // namespace

std::shared_ptr<Service> GetOrCreateService(const std::string& name) {
  std::lock_guard lock(Mu());
  auto& slot = Services()[name];
  if (!slot) slot = std::make_shared<ServiceImpl>(name);
  return slot;
}

std::shared_ptr<Shape> ShapeOfType(std::type_index type) {
  std::lock_guard lock(Mu());
  auto it = ShapesByType().find(type);
  return it == ShapesByType().end() ? nullptr : it->second;
}

void RegisterConverter(std::type_index type, std::string name) {
  Converter convert = [type, name = std::move(name)](const std::any& in) -> zarq::base::Error {
    // The match is exact: a converter for std::string refuses an std::any that holds a const
    // char*. An empty input is reported as "nil".
    if (in.has_value() && std::type_index(in.type()) == type) return nullptr;
    const std::string from = in.has_value() ? TypeNameOf(std::type_index(in.type())) : "nil";
    return zarq::base::NewError("Can't Convert from " + from + " to " + name);
  };
  std::lock_guard lock(Mu());
  Converters()[type] = std::move(convert);
}

// Returns a copy, so the caller runs it outside the lock and keeps it even if the entry is
// replaced.
Converter ConverterOf(std::type_index type) {
  std::lock_guard lock(Mu());
  auto it = Converters().find(type);
  return it == Converters().end() ? Converter() : it->second;
}

std::string TypeNameOf(std::type_index type) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, so it has to be released with std::free, not
  // delete. If it fails, the mangled name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace baxtrel::opsclient::model
