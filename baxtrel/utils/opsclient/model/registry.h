// A small service-model registry: services, their assemblies (named groups
// of shapes and operations), the shapes (record types with constructors) by
// name and by type, and value converters by type.
//
// The registries are filled once, by the model's registration, and only
// read afterwards; every operation takes the registry's lock, so reads and
// registrations are safe from any thread.
#pragma once

#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "zarqsdk/base/errors/error.h"

namespace baxtrel::opsclient::model {

class Assembly;

// A record type of an assembly and how to make one.
class Shape {
 public:
  virtual ~Shape() = default;
  virtual std::shared_ptr<Assembly> GetAssembly() const = 0;
  // "<assembly>#<name>".
  virtual std::string FullyQualifiedName() const = 0;
  virtual std::string Name() const = 0;
  // A new, empty record (a std::shared_ptr of the record type).
  virtual std::any New() const = 0;
  virtual std::type_index Type() const = 0;
};

class Op {
 public:
  virtual ~Op() = default;
  virtual std::shared_ptr<Assembly> GetAssembly() const = 0;
  virtual std::vector<std::shared_ptr<Shape>> Errors() const = 0;
  virtual std::shared_ptr<Shape> Input() const = 0;
  virtual std::string Name() const = 0;
  virtual std::shared_ptr<Shape> Output() const = 0;
};

using Constructor = std::function<std::any()>;

class Assembly {
 public:
  virtual ~Assembly() = default;
  virtual std::string Name() const = 0;
  // "No Op registered with the name %s".
  virtual std::expected<std::shared_ptr<Op>, zarq::base::Error> GetOp(
      std::string_view name) const = 0;
  virtual std::vector<std::shared_ptr<Op>> Ops() const = 0;
  // "Op must have a name"; "Op already registered with the name %s".
  virtual zarq::base::Error RegisterOp(std::string name, std::shared_ptr<Shape> input,
                                       std::shared_ptr<Shape> output,
                                       std::vector<std::shared_ptr<Shape>> errors) = 0;
  // "Shape already registered with the name %s" (the first one stays).
  virtual zarq::base::Error RegisterShape(std::string name, std::type_index type,
                                          Constructor constructor) = 0;
  // "No Shape registered with the name %s".
  virtual std::expected<std::shared_ptr<Shape>, zarq::base::Error> GetShape(
      std::string_view name) const = 0;
  // The shape named after the last "#" of `fqn` (all of it without one).
  virtual std::expected<std::shared_ptr<Shape>, zarq::base::Error> ShapeFromFQN(
      std::string_view fqn) const = 0;
  virtual std::vector<std::shared_ptr<Shape>> Shapes() const = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual std::vector<std::shared_ptr<Assembly>> Assemblies() const = 0;
  // The assembly of that name, made empty on first request.
  virtual std::shared_ptr<Assembly> GetAssembly(const std::string& name) = 0;
  virtual std::string Name() const = 0;
};

// The service of that name, made (with no assemblies) when absent.
std::shared_ptr<Service> GetOrCreateService(const std::string& name);
// The shape registered for a record type, or null.
std::shared_ptr<Shape> ShapeOfType(std::type_index type);

// Passes its input on unchanged (no error) when it holds exactly the
// converter's type; else fails with "Can't Convert from <type> to <name>".
// The input being the output, only the error is returned (a
// std::expected<std::any, ...> does not compile with clang against
// libstdc++ 12: std::any is constructible from the expected itself, and the
// expected's constraints then depend on themselves).
using Converter = std::function<zarq::base::Error(const std::any&)>;
// Registers (or replaces) the converter of `type`, named `name` in its error.
void RegisterConverter(std::type_index type, std::string name);
// The converter of a type, or an empty function.
Converter ConverterOf(std::type_index type);

// The printed name of a type (demangled).
std::string TypeNameOf(std::type_index type);

}  // namespace baxtrel::opsclient::model
