/* Added to the linker's own script: the code marked AWAY_TEXT (src/console/away_text.h) starts
   one page into the next 64 kB window behind the rest of the program's code. The page left out
   makes it a segment of its own even where the code before it ends on the window's edge, and no
   fault in the code process 1 runs maps its pages. */
SECTIONS
{
  away_text ALIGN(0x10000) + 0x1000 : { *(away_text) }
}
INSERT AFTER .text;
