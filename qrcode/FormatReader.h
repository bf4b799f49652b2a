#pragma once
// The scanner's readers: a FormatReader reads one 8-bit grey buffer for the
// barcode formats it stands for (QRCodeReader: QR codes only, the one the
// application uses; MultiFormatReader: every format the library knows) and
// answers a TwoDDecoderResult, the decoded text with the corners the code
// was found at, in grey-buffer pixels.
//
// Easy to get wrong: a read that finds nothing is nullopt, not an error; a
// reader may still throw (ReaderException, std::invalid_argument, anything
// else), and the Decoder that drives it catches what it throws. The reading
// library finds its points without telling anyone, so a ResultPointCallback
// given to decode() is kept for the call and never called during a search.
// Readers hold no state: one may serve several threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/Geometry.h"

namespace fv {

// Rows of `bytesPerRow` bytes, `width` of them used, one byte a pixel (0
// black, 255 white). The reader does not keep the pointer.
struct LuminanceBuffer {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;
};

class TwoDDecoderResult {
 public:
  TwoDDecoderResult() = default;
  TwoDDecoderResult(std::string text, std::vector<platform::Point> points)
      : text_(std::move(text)), points_(std::move(points)) {}
  static std::shared_ptr<TwoDDecoderResult> resultWithText(std::string text, std::vector<platform::Point> points) {
    return std::make_shared<TwoDDecoderResult>(std::move(text), std::move(points));
  }

  const std::string& text() const { return text_; }
  const std::vector<platform::Point>& points() const { return points_; }
  // A copy holding copies of the text and the points.
  std::shared_ptr<TwoDDecoderResult> copy() const { return std::make_shared<TwoDDecoderResult>(*this); }
  // "<TwoDDecoderResult: 0x...> text"
  std::string description() const;

 private:
  std::string text_;
  std::vector<platform::Point> points_;
};

// Told of the points a search finds on its way (see the header comment).
class ResultPointCallback {
 public:
  virtual ~ResultPointCallback() = default;
  virtual void foundPossibleResultPoint(platform::Point point) = 0;
};

// Thrown by a reader that cannot read the buffer; the Decoder tries the next
// reader without a word.
class ReaderException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FormatReader {
 public:
  // What the wrapped reader looks for.
  enum class Formats { QRCode, All };

  explicit FormatReader(Formats formats) : formats_(formats) {}
  virtual ~FormatReader() = default;
  FormatReader(const FormatReader&) = delete;
  FormatReader& operator=(const FormatReader&) = delete;

  Formats formats() const { return formats_; }

  // The plain read.
  std::optional<TwoDDecoderResult> decode(const LuminanceBuffer& buffer) const { return decode(buffer, nullptr); }
  // The read with a point callback, as the Decoder makes it.
  virtual std::optional<TwoDDecoderResult> decode(const LuminanceBuffer& buffer,
                                                  const std::shared_ptr<ResultPointCallback>& callback) const;

  // The process's registry of readers; MultiFormatReader puts one of itself
  // there before the first look.
  static void registerFormatReader(std::shared_ptr<FormatReader> reader);
  static std::vector<std::shared_ptr<FormatReader>> formatReaders();

 private:
  Formats formats_;
};

class QRCodeReader : public FormatReader {
 public:
  QRCodeReader() : FormatReader(Formats::QRCode) {}
};

class MultiFormatReader : public FormatReader {
 public:
  MultiFormatReader() : FormatReader(Formats::All) {}
};

}  // namespace fv
