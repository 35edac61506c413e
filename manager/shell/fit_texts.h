// Fixed layouts that grow with their texts: a translation longer than the English text widens its
// control, and wraps onto more lines where the width runs out, moving what lies below further down.
#pragma once

class QWidget;

namespace cv5::manager {

// Lays out the direct children of page (placed at their reference geometry) so that every label, button
// and check box shows its whole text within rightEdge (page coordinates). Nothing gets smaller than its
// reference size, except a control that reaches beyond rightEdge and must wrap there. Controls on the
// same row to the right of a widened one move right (a field narrows to stay within rightEdge); controls
// below a control that grew taller move down, and a frame around it grows with it.
void growWithTexts(QWidget* page, int rightEdge);

} // namespace cv5::manager
