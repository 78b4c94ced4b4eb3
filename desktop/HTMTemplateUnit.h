#pragma once
// The HTML fragment from which each entry of the phone's file-list page is made.
// Marks: ##FILEEXT## ##FILENAME## ##FILESIZE## ##FILEDATE## ##FILEURL##,
// each exactly once; readers fill a copy and never change the shared text.

#include <QString>

// Empty until BuildFileRowTemplate has run; unchanged afterwards until release.
extern QString FileRowTemplate;

// Builds the template. Runs by itself when the program loads (and again
// harmlessly if called), so the template is ready before any window exists.
void BuildFileRowTemplate();

// Empties the template; runs by itself at program end.
void ReleaseFileRowTemplate();
