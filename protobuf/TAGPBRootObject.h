#pragma once
// TAGPBRootObject is the base of every message class and of the root class
// of each group of message classes. A root builds, once, the extension
// registry of its group: its own extensions plus those of the roots it
// depends on. Extensions that roots declare are also entered, by their
// singleton name ("TAGPServingValue_ext"), in one process-wide map, which is
// how a class's accessor named after an extension is found by name:
// resolveClassMethod("TAGPServingValue", "ext").
//
// A root class hides the static extensionRegistry() (the base answers null)
// and registers its builder with a static registrar:
//   class TAGPServingRoot final : public TAGPBRootObject {
//    public:
//     static const TAGPBExtensionRegistry* extensionRegistry();
//   };
//   [[maybe_unused]] static const bool kServingRootLoaded =
//       TAGPBRootObject::registerRoot(&TAGPServingRoot::extensionRegistry);
//
// Easy to get wrong: the registrar only records the builder; registries
// are built on first use (or when resolveClassMethod first looks a name
// up), never while static objects are constructed, since they resolve
// classes by name. Built registries are never changed and never freed.

#include <string_view>

namespace fv {

class TAGPBExtensionField;
class TAGPBExtensionRegistry;

class TAGPBRootObject {
 public:
  using RegistryBuilder = const TAGPBExtensionRegistry* (*)();

  // The registry of this class's group; null for the base class and for
  // message classes.
  static const TAGPBExtensionRegistry* extensionRegistry() { return nullptr; }

  // Enters `extension` in the process-wide map under its singleton name
  // (the name is not copied: it is the constant of the extension's record).
  static void globallyRegisterExtension(const TAGPBExtensionField& extension);
  // The extension that the class method `selector` of class `className`
  // answers: the one registered as className + "_" + selector, or null.
  // Builds every registered root's registry first.
  static const TAGPBExtensionField* resolveClassMethod(std::string_view className, std::string_view selector);
  // Records a root's registry builder, for resolveClassMethod; answers true.
  static bool registerRoot(RegistryBuilder extensionRegistry);

 protected:
  TAGPBRootObject() = default;
  ~TAGPBRootObject() = default;
};

}  // namespace fv
