#pragma once

/** What the editor keeps in the plug-in's state between windows and sessions. Read and
    written on the message thread only: by the editor, and by saving and restoring. */
struct EditorState
{
    bool dark = false;
    bool refView = false;
    bool wishView = false;
    float scale = 1.0f;
    /** The user's own loudness target, restored when LOUDNESS - LIKE REF is switched off. */
    float ownTarget = -14.0f;
};
