#!/usr/bin/perl
# Writes MIME messages made by Perl's MIME-tools (MIME::Entity) into DIR, with manifest.tsv
# (file, marker, attachment count) as make_corpus.py writes it. Deterministic.
#
#     /usr/bin/perl make_corpus.pl DIR
use strict;
use warnings;
use File::Path qw(make_path);
use MIME::Entity;
use MIME::Words qw(encode_mimeword);

my $out = shift or die "usage: make_corpus.pl DIR\n";
make_path($out);
srand(4242);

my @encodings = ('7bit', 'quoted-printable', 'base64', '8bit');
my @names = ('report.pdf', 'data set.csv', 'archive.tar.gz', 'picture.png', 'notes.txt');
open(my $manifest, '>', "$out/manifest.tsv") or die "manifest: $!";
for my $n (0 .. 59) {
  my $marker = sprintf('perlmarker%04d', $n);
  my $subject = encode_mimeword("Perl message $n \xe9t\xe9", 'Q', 'ISO-8859-1');
  my $top;
  my $attachments = 0;
  my $text = "Bonjour, voici le message $n.\n$marker\n" . ("Ligne de texte assez longue pour plier. " x (1 + $n % 5)) . "\n";
  if ($n % 3 == 0) {
    $top = MIME::Entity->build(From => "perl$n\@example.com", To => 'you@example.org', Subject => $subject,
                               Type => 'text/plain', Charset => 'iso-8859-1', Encoding => $encodings[$n % 4],
                               Data => [$text]);
  } else {
    $top = MIME::Entity->build(From => "perl$n\@example.com", To => 'you@example.org', Subject => $subject,
                               Type => ($n % 3 == 1 ? 'multipart/mixed' : 'multipart/alternative'));
    $top->attach(Type => 'text/plain', Charset => 'iso-8859-1', Encoding => $encodings[$n % 4], Data => [$text]);
    if ($n % 3 == 1) {
      for my $i (0 .. ($n % 3)) {
        my $data = join('', map { chr(int(rand(256))) } 1 .. (50 + $n * 7));
        $top->attach(Type => 'application/octet-stream', Encoding => 'base64', Data => $data,
                     Filename => $names[($n + $i) % @names], Disposition => 'attachment');
        $attachments++;
      }
    } else {
      $top->attach(Type => 'text/html', Charset => 'iso-8859-1', Encoding => 'quoted-printable',
                   Data => ["<html><body><p>$text</p></body></html>"]);
    }
  }
  my $file = sprintf('perl-%04d.eml', $n);
  open(my $fh, '>', "$out/$file") or die "$file: $!";
  binmode($fh);
  $top->print($fh);
  close($fh);
  print $manifest "$file\t$marker\t$attachments\n";
}
close($manifest);
