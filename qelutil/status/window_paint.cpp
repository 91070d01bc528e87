#include "qelutil/status/window_paint.h"

#include <algorithm>
#include <string>

#include "ui/text_font.h"

namespace zelk::status {
namespace {

constexpr uint32_t kLight = 0xFFFFFFFFu, kShadow = 0xFF808080u;

void Fill(uint32_t* pixels, size_t pitch, const WindowLayout& l, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
          uint32_t colour) {
  const uint32_t x1 = std::min(x + w, l.width), y1 = std::min(y + h, l.height);
  for (uint32_t py = y; py < y1; ++py) std::fill(pixels + py * pitch + x, pixels + py * pitch + std::max(x, x1), colour);
}

// Draws `text` centred on x = centre with its baseline at `baseline`.
void Centred(std::string_view text, uint32_t* pixels, size_t pitch, const WindowLayout& l, int64_t centre,
             int64_t baseline) {
  const int64_t left = centre - int64_t{ui::TextWidth(text)} / 2;
  // Only the cells that reach into the window are drawn, so the start stays
  // within int32 whatever the text's length.
  const int64_t skip = left < 0 ? -left / ui::kFontCellWidth : 0;
  if (skip >= static_cast<int64_t>(text.size())) return;
  ui::DrawText(text.substr(static_cast<size_t>(skip)), pixels, l.width, l.height, pitch,
               static_cast<int32_t>(left + skip * ui::kFontCellWidth),
               static_cast<int32_t>(baseline - ui::kFontBaseline), 1, kWindowInk);
}

}  // namespace

bool WindowLayout::InButton(int32_t x, int32_t y) const {
  return x >= static_cast<int32_t>(buttonX()) && x < static_cast<int32_t>(buttonX() + buttonWidth()) &&
         y >= static_cast<int32_t>(buttonY()) && y < static_cast<int32_t>(buttonY() + buttonHeight());
}

void PaintWindow(const WindowView& view, const WindowLayout& l, uint32_t* pixels, size_t pitch) {
  Fill(pixels, pitch, l, 0, 0, l.width, l.height, kWindowBackground);
  Centred(view.line, pixels, pitch, l, l.width / 2, l.lineBaseline());
  Centred(view.caption, pixels, pitch, l, l.width / 2, l.captionBaseline());
  // A raised push button with a black frame (it is the default button).
  const uint32_t bx = l.buttonX(), by = l.buttonY(), bw = l.buttonWidth(), bh = l.buttonHeight();
  Fill(pixels, pitch, l, bx, by, bw, bh, kWindowInk);
  Fill(pixels, pitch, l, bx + 1, by + 1, bw - 2, bh - 2, kShadow);
  Fill(pixels, pitch, l, bx + 1, by + 1, bw - 3, bh - 3, kLight);
  Fill(pixels, pitch, l, bx + 2, by + 2, bw - 4, bh - 4, kWindowBackground);
  std::string label;
  for (char c : view.button)
    if (c != '&') label += c;
  Centred(label, pixels, pitch, l, bx + bw / 2, by + (bh - ui::kFontCellHeight) / 2 + ui::kFontBaseline);
}

}  // namespace zelk::status
