#!/usr/bin/env bash
# Fails when a QML document or script of the screens writes a colour or a
# spacing of its own: both are named once in the palette
# (app/qml/ui/Theme.qml) and used from there. It reads the code without its
# comments, so a colour is found wherever it is written: in a binding, in a
# JavaScript assignment or condition, or in a canvas call. It fails on
#   - a string that is a colour: "#rgb" to "#aarrggbb" anywhere in a string,
#     or any colour name Qt knows, in any case and spacing ("Light Blue");
#   - Qt.rgba and its kin, which build a colour from numbers;
#   - Theme.<name> where the palette has no such name (it would be undefined,
#     drawn as black or as nothing, without an error);
#   - a margin, padding or spacing given as a number other than 0, unless
#     tests/layout/qml_spacing_exceptions.txt lists it (the measures that sit
#     off the palette's scale; the list only shrinks).
set -uo pipefail
ROOT=${1:?usage: check_qml_palette.sh <source root>}
EXCEPTIONS=${2:-$(cd "$(dirname "$0")" && pwd)/qml_spacing_exceptions.txt}
case $EXCEPTIONS in /*) ;; *) EXCEPTIONS=$PWD/$EXCEPTIONS ;; esac
cd "$ROOT/app/qml" 2>/dev/null || { echo "no app/qml under $ROOT"; exit 2; }
[ -f ui/Theme.qml ] || { echo "no palette at app/qml/ui/Theme.qml"; exit 2; }
[ -f "$EXCEPTIONS" ] || EXCEPTIONS=/dev/null

mapfile -d '' files < <(find . \( -name '*.qml' -o -name '*.js' \) ! -path ./ui/Theme.qml -print0 | sort -z)
perl -e '
use strict; use warnings;
my ($theme, $exceptions) = (shift, shift);
# Not colours, though Qt reads them as such.
my %allowed = (transparent => 1);
my %names = map { $_ => 1 } qw(
  aliceblue antiquewhite aqua aquamarine azure beige bisque black blanchedalmond blue
  blueviolet brown burlywood cadetblue chartreuse chocolate coral cornflowerblue cornsilk
  crimson cyan darkblue darkcyan darkgoldenrod darkgray darkgreen darkgrey darkkhaki
  darkmagenta darkolivegreen darkorange darkorchid darkred darksalmon darkseagreen
  darkslateblue darkslategray darkslategrey darkturquoise darkviolet deeppink deepskyblue
  dimgray dimgrey dodgerblue firebrick floralwhite forestgreen fuchsia gainsboro ghostwhite
  gold goldenrod gray green greenyellow grey honeydew hotpink indianred indigo ivory khaki
  lavender lavenderblush lawngreen lemonchiffon lightblue lightcoral lightcyan
  lightgoldenrodyellow lightgray lightgreen lightgrey lightpink lightsalmon lightseagreen
  lightskyblue lightslategray lightslategrey lightsteelblue lightyellow lime limegreen linen
  magenta maroon mediumaquamarine mediumblue mediumorchid mediumpurple mediumseagreen
  mediumslateblue mediumspringgreen mediumturquoise mediumvioletred midnightblue mintcream
  mistyrose moccasin navajowhite navy oldlace olive olivedrab orange orangered orchid
  palegoldenrod palegreen paleturquoise palevioletred papayawhip peachpuff peru pink plum
  powderblue purple red rosybrown royalblue saddlebrown salmon sandybrown seagreen seashell
  sienna silver skyblue slateblue slategray slategrey snow springgreen steelblue tan teal
  thistle tomato turquoise violet wheat white whitesmoke yellow yellowgreen);

sub slurp { local $/; open my $f, "<", $_[0] or die "$_[0]: $!"; my $t = <$f>; $t }

# The code with comments blanked (line breaks kept) and its string literals
# as [line, text, follows-a-translation-call].
sub split_code {
  my ($src) = @_;
  my ($code, $line, @strings) = ("", 1);
  my $n = length $src;
  for (my $i = 0; $i < $n;) {
    my $c = substr($src, $i, 1);
    my $two = substr($src, $i, 2);
    if ($two eq "//") {
      my $e = index($src, "\n", $i); $e = $n if $e < 0;
      $code .= " " x ($e - $i); $i = $e;
    } elsif ($two eq "/*") {
      my $e = index($src, "*/", $i + 2); $e = $n - 2 if $e < 0;
      my $body = substr($src, $i, $e + 2 - $i);
      (my $kept = $body) =~ s/[^\n]/ /g;
      $line += ($body =~ tr/\n//); $code .= $kept; $i = $e + 2;
    } elsif ($c eq "\"" || $c eq "\x27" || $c eq "`") {
      my ($j, $text) = ($i + 1, "");
      while ($j < $n) {
        my $d = substr($src, $j, 1);
        last if $d eq $c || ($d eq "\n" && $c ne "`");
        if ($d eq "\\") { $text .= substr($src, $j, 2); $j += 2; next }
        $text .= $d; $j++;
      }
      my $tr = $code =~ /\bqsTr(?:anslate|Id|NoOp)?\s*\(\s*(?:"s"\s*,\s*)?$/ ? 1 : 0;
      push @strings, [$line, $text, $tr];
      my $breaks = ($text =~ tr/\n//);
      $line += $breaks;
      # The text leaves the code; its line breaks stay so lines keep their numbers.
      $code .= $c . "s" . ("\n" x $breaks) . $c;
      $i = ($j < $n && substr($src, $j, 1) eq $c) ? $j + 1 : $j;
    } else {
      $line++ if $c eq "\n";
      $code .= $c; $i++;
    }
  }
  return ($code, \@strings);
}

my %defined;
{
  my ($code) = split_code(slurp($theme));
  $defined{$1} = 1 while $code =~ /\bproperty\s+[\w.<>]+\s+(\w+)/g;
}
my %allowance;
if (open my $f, "<", $exceptions) {
  while (<$f>) {
    next if /^\s*(#|$)/;
    my ($file, $value, $count) = split;
    $allowance{"$file $value"} = $count // 1;
  }
}

my (@colours, @unknown, @spacings, %seen);
my $hex = qr/#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8}|[0-9a-fA-F]{9}|[0-9a-fA-F]{12})(?![0-9a-zA-Z_])/;
my $measure = qr/\b(?:anchors\.)?(?:margins|leftMargin|rightMargin|topMargin|bottomMargin|spacing|rowSpacing|columnSpacing|padding|leftPadding|rightPadding|topPadding|bottomPadding|horizontalPadding|verticalPadding)/;
for my $path (@ARGV) {
  (my $file = $path) =~ s{^\./}{};
  my ($code, $strings) = split_code(slurp($path));
  for my $s (@$strings) {
    my ($line, $text, $translated) = @$s;
    (my $word = lc $text) =~ s/\s+//g;
    if ($text =~ $hex) {
      push @colours, "app/qml/$file:$line: \"$text\"";
    } elsif ($names{$word} && !$allowed{$word} && !$translated) {
      push @colours, "app/qml/$file:$line: \"$text\"";
    } elsif ($text =~ /\bcolou?r\s*[=:]\s*["\x27]?\s*([a-zA-Z]+)/ && $names{lc $1} && !$allowed{lc $1}) {
      push @colours, "app/qml/$file:$line: \"$text\"";
    }
  }
  my @lines = split /\n/, $code, -1;
  for my $i (0 .. $#lines) {
    my $l = $lines[$i];
    my $at = "app/qml/$file:" . ($i + 1);
    push @colours, "$at: Qt.$1(...)" while $l =~ /\bQt\.(rgba|rgb|hsla|hsl|hsva|hsv|darker|lighter|tint|color)\s*\(/g;
    while ($l =~ /\bTheme\.(\w+)/g) {
      push @unknown, "$at: Theme.$1" unless $defined{$1};
    }
    while ($l =~ /($measure)\s*(?::|=(?!=))\s*([^;}]*)/g) {
      my ($what, $expr) = ($1, $2);
      my @values;
      if ($expr =~ /^[-+*\/().\s0-9]*[0-9][-+*\/().\s0-9]*$/) {
        # Numbers alone, or sums of numbers.
        (my $v = $expr) =~ s/\s+//g;
        push @values, $v;
      } else {
        # Numbers that a condition chooses between.
        push @values, $1 while $expr =~ /[?:]\s*(-?[0-9]+(?:\.[0-9]+)?)\s*(?=:|$)/g;
      }
      for my $value (@values) {
        next if $value =~ /^[-+]?0*\.?0*$/;
        my $key = "$file $value";
        push @spacings, "$at: $what: $value" if ($seen{$key} // 0) >= ($allowance{$key} // 0);
        $seen{$key}++;
      }
    }
  }
}
my $bad = 0;
if (@colours) {
  print "colour written outside the palette (name it in ui/Theme.qml by what it colours and use Theme.<name>):\n";
  print "  $_\n" for @colours;
  $bad = 1;
}
if (@unknown) {
  print "name the palette does not define (ui/Theme.qml):\n";
  print "  $_\n" for @unknown;
  $bad = 1;
}
if (@spacings) {
  print "margin or spacing written as a number (use the Theme.spacing* scale):\n";
  print "  $_\n" for @spacings;
  $bad = 1;
}
print "palette: every colour and spacing comes from ui/Theme.qml\n" unless $bad;
exit $bad;
' ui/Theme.qml "$EXCEPTIONS" "${files[@]}"
