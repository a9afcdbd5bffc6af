# SPDX-License-Identifier: LGPL-2.1-or-later
# gnuplot -e "prefix='...'" plot.gp: the latency distributions of the
# blocking wait (watcher and the floors, in each logging mode) and the
# per-round ratios of the figures with a ratio target, as one PNG.
# report.py writes the data and, in PREFIX.cdf.gp, the commands that plot
# the distributions.
set terminal pngcairo size 1800,1300 font ",10"
set output prefix.".png"
load prefix.".cdf.gp"
set multiplot
set size 0.5,0.5

set xlabel "latency from slot change to letter (ms)"
set ylabel "fraction of events"
set key bottom right
set grid
set logscale x
set origin 0,0.5
set title "Insertion latency, virtual driver, blocking wait"
@cdf_insert
set origin 0.5,0.5
set title "Removal latency, virtual driver, blocking wait"
@cdf_remove

unset logscale x
set size 1,0.5
set origin 0,0
set title "Project / reference: median of the per-round ratios, bars from the lowest to the highest round; crosses: targets"
set xlabel ""
set ylabel "ratio"
set style fill solid 0.6
set boxwidth 0.6
set xtics rotate by -35 left font ",8" nomirror
set bmargin 20
set rmargin 22
set yrange [0:*]
set key top left
plot prefix.".ratios.dat" using 1:2:xtic(6) with boxes title "median of the rounds' ratios", \
     ""                   using 1:2:3:4 with yerrorbars lc rgb "black" pt 0 title "spread of the rounds", \
     ""                   using 1:5 with points pt 2 ps 2 lc rgb "red" title "target", \
     1 with lines lw 1 dt 2 lc rgb "black" notitle
unset multiplot
