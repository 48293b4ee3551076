// Pictures drawn in code: the program icon and the toolbar's buttons.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

// The program icon at size x size pixels.
QPixmap ProgramIconPixmap(int size);
QIcon ProgramIcon();
// A 64x15 button picture with a word in black.
QPixmap WordPicture(const QString& word);
// A 64x15 button picture with a yellow question mark.
QPixmap QuestionPicture();
