#pragma once
// TFToken is one token of a token field: a small control that draws its
// title in a pill-shaped bubble filled with a gradient of its tint, with an
// optional disclosure chevron at its right end, and draws itself solid while
// selected or highlighted. It sizes itself to its title, font, accessory and
// maximum width, cutting a long title at the tail with an ellipsis.
//
// Easy to get wrong: the size follows the title, font, accessory and maximum
// width only through their setters (each resizes only on a real change); a
// field sets the maximum width from its own width, which is negative until
// the field is laid out, and then the title gets no room at all. Make tokens
// with the init functions (they need shared ownership). Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Value.h"
#include "platform/ui/controls/Control.h"
#include "platform/ui/drawing/Color.h"
#include "platform/ui/drawing/Font.h"

namespace platform {
class GraphicsContext;
}

namespace fv {

// The platform's numbers.
enum class TFTokenAccessoryType { None = 0, DisclosureIndicator = 1 };

// A colour's components as drawing reads them.
struct TFTintComponents {
  double red = 0, green = 0, blue = 0, alpha = 0;
};

class TFToken : public platform::Control {
 public:
  // The preset tints, opaque.
  static platform::Color blueTintColor();
  static platform::Color redTintColor();
  static platform::Color greenTintColor();

  static platform::Font defaultFont() { return platform::Font::systemFont(14); }
  static constexpr double kDefaultMaxWidth = 200;

  // Each stores its values, tints blue, no accessory, maximum width 200,
  // then sizes itself. A null object: the token stands for nothing else.
  static std::shared_ptr<TFToken> initWithTitle(std::string title);
  static std::shared_ptr<TFToken> initWithTitle(std::string title, platform::Value representedObject);
  static std::shared_ptr<TFToken> initWithTitle(std::string title, platform::Value representedObject,
                                                const platform::Font& font);
  // Use the init functions; public for std::make_shared.
  TFToken(std::string title, platform::Value representedObject, const platform::Font& font);

  const std::string& title() const { return title_; }
  // nullopt (the platform's nil) is ignored.
  void setTitle(std::optional<std::string> title);
  const platform::Value& representedObject() const { return representedObject_; }
  void setRepresentedObject(platform::Value object) { representedObject_ = std::move(object); }
  const platform::Font& font() const { return font_; }
  // nullopt means the system font of 14 points.
  void setFont(std::optional<platform::Font> font);
  const platform::Color& tintColor() const { return tint_; }
  // Redraws only; nullopt means blue.
  void setTintColor(std::optional<platform::Color> color);
  TFTokenAccessoryType accessoryType() const { return accessory_; }
  void setAccessoryType(TFTokenAccessoryType type);
  double maxWidth() const { return maxWidth_; }
  void setMaxWidth(double width);

  // Redraw only when the state changes.
  void setSelected(bool selected) override;
  void setHighlighted(bool highlighted) override;

  // The tint's components for a grey or RGB colour; nullopt for a pattern.
  std::optional<TFTintComponents> tintComponents() const;

  // The disclosure chevron with its tip at `tip`, for a font of `size`
  // points, as a closed path in `context`; and its width from the tip to
  // its leftmost point.
  static void addChevronPath(platform::GraphicsContext& context, platform::Point tip, double size);
  static double chevronWidth(double size) { return size / 2 + 2.5; }
  // The room the accessory takes in sizing and drawing: the chevron and 7
  // points, or nothing.
  double accessoryWidth() const;

  platform::Size sizeThatFits(platform::Size size) const override;
  // Takes the fitting size (keeping the origin) and redraws.
  void sizeToFit();
  void draw(platform::GraphicsContext& context, const platform::Rect& rect) override;
  std::string printedText() const override;
  // "<TFToken 0x...; title = "ann"; representedObject = "ann@example.org">".
  std::string description() const;

 private:
  // The title's size within the room it gets: nothing when there is none.
  platform::Size titleSize() const;
  double titleRoom() const;

  std::string title_;
  platform::Value representedObject_;
  platform::Font font_;
  platform::Color tint_;
  TFTokenAccessoryType accessory_ = TFTokenAccessoryType::None;
  double maxWidth_ = kDefaultMaxWidth;
};

}  // namespace fv
