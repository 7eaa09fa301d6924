#!/usr/bin/perl
# A letter as Perl's MIME::Parser (MIME-tools) reads it: one line for each entity, depth first:
# its depth, its media type, the file name it recommends ("-" for none) and, for a part that is
# no multipart, the hex of its decoded bytes (a text's lines with LF ends and no line end after
# the last one, as the parser gives text in the platform's own line ends).
#
#   MimeParserView.pl <letter file> <folder for the parser's files>
use strict;
use warnings;
use MIME::Parser;

my ($file, $dir) = @ARGV;
my $parser = MIME::Parser->new;
$parser->output_dir($dir);
$parser->extract_nested_messages(0);
$parser->ignore_errors(0);
my $entity = $parser->parse_open($file);

sub walk {
    my ($e, $depth) = @_;
    my $name = $e->head->recommended_filename;
    $name = '-' unless defined $name && length $name;
    if ($e->is_multipart) {
        print "$depth ", $e->mime_type, " $name\n";
        walk($_, $depth + 1) for $e->parts;
        return;
    }
    my $bytes = $e->bodyhandle ? $e->bodyhandle->as_string : '';
    if ($e->mime_type =~ m{^text/}) {
        $bytes =~ s/\r\n/\n/g;
        $bytes =~ s/\n+\z//;
    }
    print "$depth ", $e->mime_type, " $name ", unpack('H*', $bytes), "\n";
}

walk($entity, 0);
