/* Added to the linker's own script: the code marked AWAY_TEXT (src/console/away_text.h) goes 64 kB
   behind the rest of the program's code, into a segment of its own, so that the faults of the
   code process 1 runs never map its pages. */
SECTIONS
{
  away_text ALIGN(0x10000) : { *(away_text) }
}
INSERT AFTER .text;
