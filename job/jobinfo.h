// The job's user name and title, as the scheduler passed them, each cut to
// at most 80 bytes. Set once by main; read by the back-end prologues.
#pragma once

void SetJobNames(char *userName, char *title);
const char *LoginUserName(); // null until SetJobNames
const char *LogJobName();

// Copies text into dst (size bytes, terminated), replacing every byte
// below 32, DEL (0x7f), 0xff and every byte in `closers` by a space, so that a value taken
// from the job stays inside its field of a device command.
void SanitizeField(const char *text, const char *closers, char *dst, unsigned size);
