// SPDX-License-Identifier: GPL-2.0-or-later
// Inside plugin/: the settings page as Pidgin shows it. Pidgin lays a page
// out from the preference frame at the width of its longest label, and
// opens it in a dialog about 400 pixels wide whose scrolled area cuts what
// is wider (a long English label, and the spin buttons beside the labels).
#pragma once

#include <gtk/gtk.h>

// PAGE is a box of rows (a check button, a label beside its spin button...),
// each with one label. From now on every label wraps to the width the page
// is given and unwraps as the page widens, never wider than its text; the
// page asks for no width of its own, so the scrolled area that holds it
// shows it whole at the width the dialog opens with.
void fit_labels_to_width(GtkWidget *page);
